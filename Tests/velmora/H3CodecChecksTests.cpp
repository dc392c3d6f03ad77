// The H3 codec developer commands on tiny files through the installed program: the video VAE's
// encode against recorded latents and its round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/TinyH3Upscaler.hpp"
#include "H3/H3AudioEncoder.hpp"
#include "H3/H3LatentUpscaler.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "H3/WAV.hpp"
#include "VelmoraCore/AudioClip.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::agrees;
using test::count;

// Places a tiny encoder checkpoint under the models folder of the installed program, so the
// command can be run without naming a checkpoint. The path is built from the base's models member,
// which is ready because a base is constructed before the members of the derived struct.
struct InstalledVideoVAE : test::InstalledProgram {
  std::string vae = (models / "vae/minimax_h3_video_vae_fp16.safetensors").string();
  InstalledVideoVAE() {
    fs::create_directories(models / "vae");
    fixtures::TinyH3VideoVAE tiny;
    tiny.encoder = true;
    // The first width is what the trace test below sees as the last dimension of conv_in, so
    // changing it means changing that expected line.
    tiny.encoderChannels = {32, 32, 32, 32, 32, 32};
    tiny.write(vae);
  }
  std::string out(const std::vector<std::string>& args, int code = 0) const { return test::runStage(*this, args, code); }
};

// The size is given width first but the tensor is height first: pictureArray(64, 48) has the shape
// [48, 64, 3].
at::Tensor pictureArray(int width, int height) { return fixtures::testPicture(width, height).floatArray(); }

TEST(H3VAEEncodeCommand, EncodesTheRecordedImagesAndFramesAgainstTheirLatents) {
  InstalledVideoVAE installed;
  const h3::H3VideoEncoder encoder(installed.vae, at::kHalf);
  // expand makes a view in which all five frames share one picture's memory. The contiguous()
  // calls below turn it into real frames before it is saved or encoded.
  const at::Tensor a = pictureArray(64, 48), b = pictureArray(48, 64), frames = pictureArray(32, 32).unsqueeze(0).expand({5, -1, -1, -1});
  const fs::path ref = installed.dir / "ref.safetensors";
  // The set is uneven on purpose. Image 0 has a latent to compare with, image 1 has none, and
  // image 2 is missing, so image 3 must never be reached. Together with the video that leaves
  // exactly two comparisons in the output.
  test::saveArrays(ref, {{"img0_input", a}, {"img1_input", b}, {"img3_input", a}, {"ref0_latent", encoder.encode(a.unsqueeze(0))},
                         {"frames", frames.unsqueeze(0).contiguous()}, {"video_latent", encoder.encode(frames.contiguous())}});
  std::string out = installed.out({"h3-vae-encode", "--ref", ref.string(), "--dtype", "bf16"});
  // The flag asks for bf16, yet the line reports float16. That is also the precision of the
  // encoder that made the reference latents, so the differences can be expected to be exactly
  // zero.
  EXPECT_EQ(out.rfind("loaded video VAE encoder (float16) in ", 0), 0u) << out;
  // Each side shrinks by 16: 48 and 64 become 3 and 4. The output shape is channels first, with 24
  // channels and one latent frame for a still picture.
  EXPECT_NE(out.find("\nimage 0: [1, 48, 64, 3] \u2192 [1, 24, 1, 3, 4] in "), std::string::npos) << out;
  EXPECT_NE(out.find("\nimage 1: [1, 64, 48, 3] \u2192 [1, 24, 1, 4, 3] in "), std::string::npos) << out;
  EXPECT_EQ(out.find("image 2"), std::string::npos);
  EXPECT_EQ(out.find("image 3"), std::string::npos);
  // The five frames become two latent frames, and 32 x 32 pixels become 2 x 2.
  EXPECT_NE(out.find("\nvideo: [1, 5, 32, 32, 3] \u2192 [1, 24, 2, 2, 2] in "), std::string::npos) << out;
  EXPECT_EQ(count(out, "  latent vs ComfyUI: rel max err 0.000e+00, cosine 1.000000\n"), 2u) << out;
  EXPECT_EQ(count(out, "    max abs diff 0.0000, rms diff 0.00000 (ref rms "), 2u) << out;

  // The dump form loads each picture for the generation size.
  fixtures::writeBytes(installed.dir / "r.png", fixtures::encodePNG(fixtures::testPicture(64, 64)));
  const fs::path dump = installed.dir / "dump";
  fs::create_directories(dump);
  std::ofstream(dump / "run.json") << nlohmann::json{
      {"args", {{"ref", {(installed.dir / "r.png").string()}}, {"width", 32}, {"height", 32}, {"ref_image_size", "match"}}}}.dump();
  // The file is present but holds no latent, so the dump form has nothing to compare with and must
  // print no "latent vs" line.
  test::saveArrays(dump / "cond.safetensors", {{"unused", at::zeros({1})}});
  out = installed.out({"h3-vae-encode", "--dump", dump.string(), "--dtype", "f32"});
  EXPECT_EQ(out.rfind("loaded video VAE encoder (float32) in ", 0), 0u) << out;
  // The picture on disk is 64 x 64. With "match" it is brought to the 32 x 32 of the run before
  // encoding, hence the 2 x 2 latent.
  EXPECT_NE(out.find("\nimage 0: [1, 32, 32, 3] \u2192 [1, 24, 1, 2, 2] in "), std::string::npos) << out;
  EXPECT_EQ(out.find("latent vs"), std::string::npos);

  const fs::path trace = installed.dir / "trace.safetensors";
  std::map<std::string, at::Tensor> stages{{"input", a.unsqueeze(0)}};
  // Each stage the encoder reports is stored under a "trace." prefix and widened to float. The
  // command prints the stage without that prefix.
  encoder.traceTile(a.unsqueeze(0), [&](const std::string& name, const at::Tensor& value) { stages["trace." + name] = value.to(at::kFloat); });
  // The trace form holds the latent with its channels last, so [1, 24, 1, 3, 4] is stored as [1,
  // 1, 3, 4, 24].
  stages["latent"] = encoder.encode(a.unsqueeze(0)).permute({0, 2, 3, 4, 1}).contiguous();
  test::saveArrays(trace, stages);
  // No --dtype is given here, so the zero errors below also hold for the command's default
  // precision.
  out = installed.out({"h3-vae-encode", "--trace", trace.string()});
  EXPECT_NE(out.find("conv_in            [1, 1, 48, 64, 32]  rel rms err 0.000e+00  rel max err 0.000e+00\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("latent             [1, 1, 3, 4, 24]  rel rms err 0.000e+00  rel max err 0.000e+00\n"), std::string::npos)
      << out;
}

TEST(H3VAERoundTripCommand, PrintsTheStatisticsOfEveryTrip) {
  InstalledVideoVAE installed;
  const std::string grey = (installed.dir / "grey.png").string();
  // A flat grey has statistics known in advance: luma 128, no saturation and no texture. The start
  // line can therefore be compared exactly, while the numbers after each trip depend on the tiny
  // model and only their lines are looked for.
  core::RGBImage(64, 64, std::vector<uint8_t>(64 * 64 * 3, 128)).writePNG(grey);
  const std::string out = installed.out({"h3-vae-roundtrip", grey, "2", "32", "32"});
  EXPECT_EQ(out.substr(0, out.find('\n')), "start     luma 128.00  sat  0.00  texture  0.00") << out;
  EXPECT_EQ(count(out, "\ntrip  "), 2u) << out;
  EXPECT_NE(out.find("\ntrip  2   luma "), std::string::npos);
}

// A quiet stereo tone, its reference written by our own stages, the loaded samples stored as
// float16: their squares would vanish in float16, so the decode line shows their true power.
TEST(H3AudioEncodeCommand, EveryStageAgreesWithOurOwnReference) {
  test::InstalledProgram installed;
  const std::string vae = (installed.models / "vae/minimax_h3_audio_vae_fp32.safetensors").string();
  fs::create_directories(installed.models / "vae");
  fixtures::TinyH3AudioVAE tiny;
  tiny.decoder = false;
  tiny.write(vae);
  // The peak is about 9.2e-5, so a squared sample is at most about 8.4e-9. The smallest positive
  // float16 is about 6e-8, so such squares round to zero there. The row is repeated to give two
  // equal channels.
  const at::Tensor tone = (at::sin(at::arange(4410, at::kFloat) * 0.3) * (3.0 / 32767)).unsqueeze(0).repeat({2, 1});
  const fs::path wav = installed.dir / "tone.wav";
  h3::WAV::write(tone, 44100, wav);
  // The clip is read back from the file rather than built from the tone, so the reference holds
  // the samples as the WAV format kept them, which is what the command will load.
  const core::AudioClip clip = core::AudioClip::load(wav.string());
  const h3::H3AudioEncoder encoder(vae);
  const at::Tensor input = h3::H3AudioEncoder::prepare(clip);
  std::map<std::string, at::Tensor> ref{{"loaded", clip.array().to(at::kHalf)},
                                        {"sample_rate", at::full({}, 44100, at::kLong)},
                                        {"resampled", clip.resampled(32000).array()},
                                        {"input", input}};
  // The encoder hands over its intermediate stages while it runs. Saving them lets the command
  // compare stage by stage, so a difference can be traced to the first stage that shows it.
  const at::Tensor latent = encoder.encode(input, [&](const std::string& stage, const at::Tensor& value) {
    ref["trace." + stage] = value.contiguous();
  });
  ref["latent"] = latent;
  const fs::path file = installed.dir / "ref.safetensors";
  test::saveArrays(file, ref);
  std::string out = test::runStage(installed, {"h3-audio-encode", "--audio", wav.string(), "--ref", file.string()});
  EXPECT_NE(out.find("decoded tone.wav: 44100 Hz, 2 ch, 4410 samples in "), std::string::npos) << out;
  const float power = clip.array().square().mean().item<float>();
  char decodeLine[96];
  // With no difference at all the noise power is taken as 1e-30, so the ratio stays finite and
  // depends on the signal alone. A power of 4e-9, for example, gives about 216 dB. Had the power
  // been computed in float16, it would vanish and the printed figure would be another.
  std::snprintf(decodeLine, sizeof decodeLine, "  decode                 max abs diff 0.000e+00, SNR %.1f dB\n",
                static_cast<double>(10.0f * std::log10(power / 1e-30f)));
  EXPECT_NE(out.find(decodeLine), std::string::npos) << decodeLine << out;
  // The stage names are padded to 23 characters as the command prints them. These three come
  // before the encoder's own sums and must match to the last bit.
  for (const char* stage : {"resample (Comfy input) ", "prepare (Comfy input)  ", "prepare (ours)         "}) {
    EXPECT_NE(out.find(std::string("\n  ") + stage + "max abs diff 0.000e+00, SNR "), std::string::npos) << stage << out;
  }
  // The encoder's sums may differ in their last bits under another thread count.
  for (const char* stage : {"encoder.block.1        ", "encoder                ", "pre_block              ",
                            "latent (Comfy input)   ", "latent (ours)          "}) {
    const size_t at = out.find(std::string("\n  ") + stage + "max abs diff ");
    // This stops the test when the stage is missing, since the offset below would otherwise be
    // counted from npos.
    ASSERT_NE(at, std::string::npos) << stage << out;
    float diff = 1, snr = 0;
    // The 26 skips the line break, the two spaces of indent and the 23 characters of the padded
    // stage name, so parsing begins at "max abs diff". A stage name padded to another width would
    // break this offset.
    ASSERT_EQ(std::sscanf(out.c_str() + at + 26, "max abs diff %e, SNR %f dB", &diff, &snr), 2) << stage;
    EXPECT_LT(diff, 1e-4f) << stage;
    EXPECT_GT(snr, 100.0f) << stage;
  }
  EXPECT_NE(out.find("resampled to 32000 Hz in "), std::string::npos);
  EXPECT_NE(out.find("encoded in "), std::string::npos);
  EXPECT_TRUE(agrees(out, "latent (ours)"));

  // Equal counts in another layout: the stage line says so, the report line still compares.
  ref["latent"] = latent.reshape({1, latent.size(3), latent.size(1), latent.size(2)}).contiguous();
  // The same file is overwritten, so the second run differs from the first only in the latent's
  // layout and the --exact flag.
  test::saveArrays(file, ref);
  out = test::runStage(installed, {"h3-audio-encode", "--audio", wav.string(), "--exact", "--ref", file.string()});
  // Our shape comes first in the message, then the recorded one, of which only the leading 1 is
  // checked.
  EXPECT_NE(out.find("  latent (Comfy input): shape " + Ideogram4Parity::shapeText(latent.sizes()) + " vs ComfyUI [1, "),
            std::string::npos) << out;
  EXPECT_NE(out.find("  latent (ours): rel max err "), std::string::npos) << out;
}

TEST(H3UpscaleCommand, UpscalesAndComparesEachNamedStateAndWritesTheLatentWithItsAudio) {
  test::InstalledProgram installed;
  const std::string checkpoint = (installed.models / "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors").string();
  fs::create_directories(installed.models / "latent_upscale_models");
  fixtures::TinyH3Upscaler{}.write(checkpoint);
  const h3::H3LatentUpscaler upscaler(checkpoint);
  const at::Tensor video = fixtures::randomTensor({1, 24, 2, 4, 4}, at::kFloat, 3), audio = at::ones({1, 32, 2, 7});
  std::map<std::string, at::Tensor> ref{{"input", video}};
  // The callback stores each named state while upscale is still running; a std::map keeps its
  // elements in place when others are inserted. The states arrive with channels last, and the
  // permute moves them to second place, the layout the video has.
  ref["output"] = upscaler.upscale(video, 128, 128, true, [&](const std::string& name, const at::Tensor& value) {
    ref[name] = value.permute({0, 4, 1, 2, 3}).contiguous();
  });
  // Besides the input and the output there must be at least two named states. Without this check,
  // a callback that never ran would leave little to compare and the test could still pass.
  ASSERT_GT(ref.size(), 3u);
  const fs::path refFile = installed.dir / "ref.safetensors", latents = installed.dir / "latents.safetensors";
  test::saveArrays(refFile, ref);
  test::saveArrays(latents, {{"video", video}, {"audio", audio}});
  const std::vector<std::string> size{"--width", "128", "--height", "128"};
  std::string out = test::runStage(installed, test::joined({"h3-upscale", "--ref", refFile.string()}, size));
  // The sizes on the command line are in pixels: 128 / 16 gives the 8 x 8 latent, twice the 4 x 4
  // of the input.
  EXPECT_NE(out.find("upscaled [1, 24, 2, 4, 4] -> [1, 24, 2, 8, 8] in "), std::string::npos) << out;
  // Each array of the reference except "input" gets one comparison line, hence the size less one.
  EXPECT_EQ(count(out, "cosine 1.000000\n"), ref.size() - 1) << out;
  EXPECT_NE(out.find("  output rms diff 0.000e+00 (ref rms "), std::string::npos) << out;
  EXPECT_EQ(out.find("wrote "), std::string::npos);

  // Without its input the reference still judges the latents' upscale; --out carries their audio.
  ref.erase("input");
  test::saveArrays(refFile, ref);
  const fs::path written = installed.dir / "up.safetensors";
  out = test::runStage(installed, test::joined({"h3-upscale", "--ref", refFile.string(), "--latents", latents.string(),
                                               "--out", written.string()}, size));
  EXPECT_TRUE(agrees(out, "output")) << out;
  EXPECT_NE(out.find("wrote " + written.string() + "\n"), std::string::npos);
  const auto saved = Ideogram4Parity::readArrays(written.string());
  // Exactly the video and the audio are written; none of the reference's named states may end up
  // in the file. The audio must come through value for value, while the video has the new size.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_TRUE(at::equal(saved.at("audio"), audio));
  EXPECT_EQ(saved.at("video").sizes(), (std::vector<int64_t>{1, 24, 2, 8, 8}));

  // An output of another shape (as many values) is held element by element, and --out is still
  // written (in process).
  ref["output"] = ref["output"].reshape({1, 24, 2, 4, 16}).contiguous();
  test::saveArrays(refFile, ref);
  const fs::path again = installed.dir / "again.safetensors";
  // Capturing starts before the run and is ended after errorText has returned, so the captured
  // text is collected even when the command throws.
  testing::internal::CaptureStdout();
  const std::string error = fixtures::errorText([&] {
    // This run does not go through the installed program and its environment, so the checkpoint is
    // named on the command line.
    runH3Upscale(test::joined({"--ref", refFile.string(), "--latents", latents.string(), "--out", again.string(),
                               "--checkpoint", checkpoint}, size));
  });
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "no error") << out;
  EXPECT_NE(out.find("  output rms diff "), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(again));
}

// Option errors come before any model is read, so they run in process.
TEST(H3CodecCommands, OptionErrorsNameTheirArgument) {
  fixtures::ScratchDir dir;
  const std::string grey = (dir / "grey.png").string();
  // The picture is real and readable, so the messages below can only come from the other
  // arguments.
  core::RGBImage(32, 32, std::vector<uint8_t>(32 * 32 * 3, 128)).writePNG(grey);
  const std::string usage = "usage: h3-vae-roundtrip <image> <n> [width height]";
  // A count that is no number at all, such as "two" or an empty text, gets the usage line. One
  // that parses but is out of range, such as 0, gets its own message. A width must be numeric to
  // its last character, so "4x" is refused rather than read as 4.
  const std::vector<std::pair<std::vector<std::string>, std::string>> roundTrips{
      {{grey}, usage}, {{grey, "two"}, usage}, {{grey, ""}, usage},
      {{grey, "0"}, "the trip count must be 1 or more, got 0"},
      {{grey, "1", "4x", "32"}, "the width is not a whole number: 4x"},
  };
  for (const auto& [args, message] : roundTrips) EXPECT_EQ(test::parseError(runH3VAERoundTrip, args), message);
  const std::vector<std::pair<std::vector<std::string>, std::string>> encodes{
      {{"--dtype", "f16"}, "--dump <dir> or --ref <file> is required"},
      {{"--tile", "2"}, "unknown flag --tile"},
      {{"--ref"}, "--ref needs a value"},
  };
  for (const auto& [args, message] : encodes) EXPECT_EQ(test::parseError(runH3VAEEncode, args), message);
  // An empty value for --audio counts as not given, and gets the same message as leaving the flag
  // out.
  const std::vector<std::pair<std::vector<std::string>, std::string>> audio{
      {{"--audio", "a.wav"}, "--audio and --ref are required"},
      {{"--ref", "r", "--audio", ""}, "--audio and --ref are required"},
      {{"--audio", "a.wav", "--ref"}, "--ref needs a value"},
      {{"--audio", "a.wav", "--loud", "1"}, "unknown flag --loud"},
  };
  for (const auto& [args, message] : audio) EXPECT_EQ(test::parseError(runH3AudioEncode, args), message);
  // A reference can stand in for --latents only when it holds an "input". This one has just an
  // "output", so the command must still ask for latents.
  test::saveArrays(dir / "noinput.safetensors", {{"output", at::zeros({1})}});
  const std::vector<std::pair<std::vector<std::string>, std::string>> upscales{
      {{}, "--latents (or --ref) is required"},
      {{"--ref", (dir / "noinput.safetensors").string(), "--no-chunking"}, "--latents (or --ref) is required"},
      {{"--width", "abc"}, "--width: not a number: abc"},
      {{"--height"}, "--height needs a value"},
      {{"--chunks", "2"}, "unknown flag --chunks"},
  };
  for (const auto& [args, message] : upscales) EXPECT_EQ(test::parseError(runH3Upscale, args), message);
}

}  // namespace
}  // namespace velmora

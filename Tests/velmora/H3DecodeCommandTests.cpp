// h3-decode on tiny video and audio VAEs through the installed program: timed passes, the
// reference comparison, the timing record, the mux, and the tiling check.
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/TinyH3Preview.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "velmora/H3/H3Preview.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3AudioDecoder.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agrees;
using test::count;

// Puts tiny video and audio VAEs into the installed program's models folder, under the file names
// h3-decode loads when the command line gives no --vae or --audio-vae. The base is built first, so
// models is set before the two path members derive from it. A renamed default file has to be
// renamed here too.
struct InstalledDecoders : test::InstalledProgram {
  std::string vae = (models / "vae/minimax_h3_video_vae_fp16.safetensors").string();
  std::string audioVae = (models / "vae/minimax_h3_audio_vae_fp32.safetensors").string();
  InstalledDecoders() {
    fs::create_directories(models / "vae");
    fixtures::TinyH3VideoVAE{}.write(vae);
    fixtures::TinyH3AudioVAE audio;
    // The audio checkpoint is written without its encoder half, so a decode has to get by on the
    // decoder weights alone.
    audio.encoder = false;
    audio.write(audioVae);
  }
};

// Decodes the latents in process first, saves that as the reference, then runs the installed
// program on the same latents. Both sides must produce identical pixels, so the run checks the
// command's own defaults as well as its output.
TEST(H3DecodeCommand, TimedPassesTheReferenceAndTheRecord) {
  InstalledDecoders installed;
  // Twelve latent frames decode to the 39 frames expected in the record, and 2 x 2 latent pixels
  // at 16x give 32 x 32.
  const at::Tensor video = fixtures::randomTensor({1, 24, 12, 2, 2}, at::kFloat, 7);
  const at::Tensor audio = fixtures::randomTensor({1, 32, 2, 3}, at::kFloat, 8);
  // The folder name matters: the timing record takes its clip name, clip7, from the parent
  // directory and not from the file name latents.
  const fs::path latents = installed.dir / "clip7/latents.safetensors";
  fs::create_directories(latents.parent_path());
  test::saveArrays(latents, {{"video", video}, {"audio", audio}});
  // Half precision and int8 storage have to match what the command picks by default. With another
  // type or storage the frames could differ slightly and the PSNR would no longer print as inf.
  const at::Tensor frames = h3::H3VideoDecoder(installed.vae, at::kHalf, core::Int8Storage::int8).decode(video);
  const at::Tensor wave = h3::H3AudioDecoder(installed.audioVae).decode(audio).select(0, 0);
  const fs::path ref = installed.dir / "ref.safetensors";
  // The reference holds frames last-channel, so [1, 3, F, H, W] loses its batch and is permuted to
  // [F, H, W, 3]. The permute only changes strides; contiguous lays the values out in that order
  // before they are saved.
  test::saveArrays(ref, {{"frames", frames.select(0, 0).permute({1, 2, 3, 0}).contiguous()}, {"audio", wave.contiguous()}});
  const fs::path out = installed.dir / "out", timing = installed.dir / "t.json";
  const std::string printed = test::runStage(installed, {"h3-decode", "--latents", latents.string(), "--out", out.string(),
                                                         "--repeat", "3", "--timing-json", timing.string(), "--ref", ref.string()});
  // rfind with position 0 can match only at the start, so this line must be the first thing
  // printed.
  EXPECT_EQ(printed.rfind("loaded video VAE minimax_h3_video_vae_fp16.safetensors in ", 0), 0u) << printed;
  EXPECT_NE(printed.find("s: 1 blocks, 3 output channels (16x), int8 storage int8\n"), std::string::npos) << printed;
  // The leading newline counts only lines that begin with pass, not the word inside another line.
  EXPECT_EQ(count(printed, "\npass "), 3u);
  // Three passes run but a single one reports time spent writing, so repeats measure decoding
  // without writing the files again.
  EXPECT_EQ(count(printed, "s writing\n"), 1u);
  EXPECT_NE(printed.find("\npass 3/3: decoded in "), std::string::npos);
  EXPECT_TRUE(agrees(printed, "frames vs reference")) << printed;
  // Zero difference makes the mean squared error 0, which prints as an infinite PSNR.
  EXPECT_NE(printed.find("  mean abs diff 0.00000 (in 0..1), PSNR inf dB\n"), std::string::npos) << printed;
  EXPECT_TRUE(agrees(printed, "audio vs reference")) << printed;
  EXPECT_NE(printed.find("wrote " + (out / "audio.wav").string() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "render.mp4")) << printed;
  const json record = json::parse(support::readFile(timing));
  // Pins the number of keys, so a field added to or dropped from the record fails here even if no
  // line below names it.
  EXPECT_EQ(record.size(), 15u) << record.dump();
  EXPECT_EQ(record["frames"], 39);
  EXPECT_EQ(record["clip"], "clip7");
  EXPECT_EQ(record["vae"], "minimax_h3_video_vae_fp16");
  EXPECT_EQ(record["pass_seconds"].size(), 3u);
  EXPECT_EQ(record["pass_peak_gb"].size(), 3u);
  EXPECT_EQ(record["width"], 32);
  EXPECT_EQ(record["output_scale"], 1);
  // No --tile-batch was passed, so this is the default value as it reaches the record.
  EXPECT_EQ(record["tile_batch"], 16);
}

TEST(H3DecodeCommand, VideoAloneAndTheTilingCheck) {
  InstalledDecoders installed;
  const fs::path latents = installed.dir / "latents.safetensors";
  // The 30 x 52 latent is larger than the 28 x 28 window the check reports, so the printed shape
  // shows that both sides were cut down while all 5 frames stayed.
  test::saveArrays(latents, {{"video", fixtures::randomTensor({1, 24, 5, 30, 52}, at::kFloat, 9)}});
  // Counts files and folders at any depth below the installation. The latents are saved before the
  // first count, so any difference afterwards comes from the program.
  const auto entries = [&] { return std::distance(fs::recursive_directory_iterator(installed.dir.path()), fs::recursive_directory_iterator()); };
  const auto before = entries();
  std::string printed = test::runStage(installed, {"h3-decode", "--check-tiling", "--latents", latents.string()});
  EXPECT_NE(printed.find("tiling check: latent window [1, 24, 5, 28, 28] \u2192 tiled "), std::string::npos) << printed;
  EXPECT_EQ(entries(), before) << "the tiling check writes nothing";

  const fs::path small = installed.dir / "small.safetensors", out = installed.dir / "out";
  test::saveArrays(small, {{"video", fixtures::randomTensor({1, 24, 2, 2, 2}, at::kFloat, 9)}});
  // A repeat count of 0 is accepted and still decodes once, reported as pass 1/1.
  printed = test::runStage(installed, {"h3-decode", "--latents", small.string(), "--out", out.string(), "--repeat", "0"});
  EXPECT_EQ(count(printed, "\npass 1/1: decoded in "), 1u) << printed;
  EXPECT_TRUE(fs::exists(out / "render.mp4"));
  // The latents hold no audio array, so no sound file may appear beside the video.
  EXPECT_FALSE(fs::exists(out / "audio.wav"));

  // A reference of other shapes: the mismatch lines, then every output as without it (in process).
  const fs::path sound = installed.dir / "sound.safetensors", ref = installed.dir / "ref.safetensors",
                 other = installed.dir / "other";
  test::saveArrays(sound, {{"video", fixtures::randomTensor({1, 24, 2, 2, 2}, at::kFloat, 9)},
                           {"audio", fixtures::randomTensor({1, 32, 2, 3}, at::kFloat, 8)}});
  // The two latent frames decode to 5 frames, one more than the 4 stored here, and 17 samples do
  // not fit the decoded sound either. Both streams therefore take the mismatch path.
  test::saveArrays(ref, {{"frames", at::zeros({4, 32, 32, 3})}, {"audio", at::zeros({2, 17})}});
  testing::internal::CaptureStdout();
  // errorText gives "no error" when nothing is thrown, so a mismatched reference is reported but
  // does not fail the command. The VAE paths are passed explicitly because this call does not go
  // through the installed program.
  const std::string error = fixtures::errorText([&] {
    runH3Decode({"--latents", sound.string(), "--out", other.string(), "--ref", ref.string(), "--vae", installed.vae,
                 "--audio-vae", installed.audioVae});
  });
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "no error") << printed;
  EXPECT_NE(printed.find("  frames vs reference: shape mismatch [5, 32, 32, 3] vs [4, 32, 32, 3]\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  audio vs reference: shape mismatch "), std::string::npos) << printed;
  // The spaces around SNR keep this from matching PSNR. No score may be printed for arrays that
  // cannot be compared.
  EXPECT_EQ(printed.find(" SNR "), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(other / "audio.wav"));
  EXPECT_TRUE(fs::exists(other / "render.mp4"));
}

// Builds the expected frames with the preview decoder in process, then gives the command four
// references: equal, one frame short, offset, and NaN. Only the equal one may end in parity ok.
TEST(H3PreviewCommand, ThePreviewOfOneLatentAgainstItsReference) {
  test::InstalledProgram installed;
  const fs::path weights = installed.models / "vae_approx/taeh3.safetensors";
  fs::create_directories(weights.parent_path());
  fixtures::TinyH3Preview{}.write(weights);
  // With sigma 2 the previewed latent is x - 2 * 0.25x = 0.5x, which differs from both stored
  // arrays. Skipping the subtraction would therefore show up in the comparison.
  const at::Tensor x = fixtures::randomTensor({1, 24, 3, 4, 4}, at::kFloat, 11), pred = x * 0.25;
  const fs::path latents = installed.dir / "step.safetensors";
  test::saveArrays(latents, {{"x_video", x}, {"pred_video", pred}, {"sigma", at::full({1}, 2.0f)}});
  std::vector<at::Tensor> frames;
  {
    const core::Checkpoint checkpoint(weights.string());
    const h3::H3PreviewDecoder decoder(checkpoint, false, at::kHalf);
    // The callback receives the frame batches as they are written. They are converted to float and
    // joined later, so the reference holds the frames themselves and not what the mp4 encoder
    // makes of them.
    H3Preview::write((x - pred * 2.0f).contiguous(), decoder, (installed.dir / "ours.mp4").string(),
                     [&](const at::Tensor& batch) { frames.push_back(batch.to(at::kFloat)); });
  }
  const at::Tensor reference = at::cat(frames, 0);
  const fs::path same = installed.dir / "same.safetensors", fewer = installed.dir / "fewer.safetensors",
                 noisy = installed.dir / "noisy.safetensors", out = installed.dir / "preview.mp4";
  test::saveArrays(same, {{"frames", reference}});
  // Slicing from index 1 drops the first frame, which changes the shape but leaves the other
  // frames as they were.
  test::saveArrays(fewer, {{"frames", reference.slice(0, 1).contiguous()}});
  // An offset of 0.2 gives a mean squared error of 0.04, and 10 * log10(1 / 0.04) is 13.98, the
  // 14.0 dB in the error below.
  test::saveArrays(noisy, {{"frames", (reference + 0.2).contiguous()}});
  // The list ends in --reference on purpose: each run appends its own file as the value.
  const std::vector<std::string> base{"h3-preview", "--latents", latents.string(), "--out", out.string(), "--reference"};
  std::string printed = test::runStage(installed, test::joined(base, {same.string()}));
  EXPECT_EQ(count(printed, "\npass "), 2u) << printed;
  EXPECT_NE(printed.find("\nwrote " + out.string() + " ("), std::string::npos);
  EXPECT_NE(printed.find(", PSNR inf dB\nparity ok\n"), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(out));
  const auto r = installed.run(test::joined(base, {fewer.string()}), 60);
  EXPECT_EQ(r.status.code, 1);
  // The preview is on disk before the comparison fails, so exit code 1 here does not mean that no
  // video was written.
  EXPECT_NE(r.out.find("\nwrote "), std::string::npos);
  EXPECT_EQ(r.err.rfind("error: shape [", 0), 0u) << r.err;
  const auto under = installed.run(test::joined(base, {noisy.string()}), 60);
  EXPECT_EQ(under.status.code, 1);
  EXPECT_EQ(under.err, "error: PSNR 14.0 dB is under 40\n");
  // Frames of NaN are no agreement, though their mse is no number above 0 (in process).
  const fs::path blank = installed.dir / "nan.safetensors";
  test::saveArrays(blank, {{"frames", at::full(reference.sizes(), NAN)}});
  testing::internal::CaptureStdout();
  // begin() + 1 drops the subcommand name, since runH3Preview takes only the flags. The weights
  // are named explicitly for this in-process call.
  const std::string error = fixtures::errorText(
      [&] { runH3Preview(test::joined({base.begin() + 1, base.end()}, {blank.string(), "--weights", weights.string()})); });
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "PSNR nan dB: the frames or the reference hold NaN or infinite values");
  EXPECT_NE(printed.find(", PSNR nan dB\n"), std::string::npos) << printed;
  // NaN compares false with any threshold, so a plain "under 40" test would let it through. The
  // command has to reject it before it prints parity ok.
  EXPECT_EQ(printed.find("parity ok"), std::string::npos) << printed;
}

// A latent that is no finite float array would decode to silence or a two-colour picture and
// report success: each decoding command refuses it naming the file and the stream, before any
// model loads or any file is written.
TEST(H3DecodeCommand, LatentsOfNoFiniteFloatsAreRefusedNamingTheFileAndTheStream) {
  fixtures::ScratchDir dir;
  const at::Tensor video = fixtures::randomTensor({1, 24, 2, 2, 2}, at::kFloat, 9);
  at::Tensor audio = fixtures::randomTensor({1, 32, 2, 3}, at::kFloat, 8);
  // One infinite element among 192 is enough to refuse the array, so the check has to look at all
  // the values.
  audio[0][5][1][2] = INFINITY;
  // Returns the full path because each expected message begins with it.
  const auto file = [&](const std::string& name, const std::map<std::string, at::Tensor>& arrays) {
    test::saveArrays(dir / name, arrays);
    return (dir / name).string();
  };
  // Each file has one bad array. In the first the video is good, so the error proves that the
  // audio is checked too; in the last only x_video is an integer array, while pred_video and sigma
  // are fine.
  const std::string loud = file("loud.safetensors", {{"video", video}, {"audio", audio}}),
                    whole = file("int.safetensors", {{"video", video.to(at::kInt)}}),
                    blank = file("nan.safetensors", {{"video", at::full({1, 24, 2, 2, 2}, NAN)}}),
                    step = file("step.safetensors", {{"x_video", video.to(at::kInt)}, {"pred_video", video},
                                                     {"sigma", at::ones({1})}});
  const std::string out = (dir / "out").string(), mp4 = (dir / "p.mp4").string();
  // Each row calls a command entry directly with its flags and the exact message. The preview
  // command accepts a file with a plain video array as well as a step file with x_video, and the
  // message names the array it found.
  const struct {
    void (*run)(const CommandArgs&);
    CommandArgs args;
    std::string message;
  } cases[] = {
      {runH3Decode, {"--latents", loud, "--out", out}, loud + ": \"audio\" holds non-finite values"},
      {runH3Decode, {"--latents", whole, "--out", out}, whole + ": \"video\" is stored as int32, not a float type"},
      {runH3Decode, {"--latents", blank, "--check-tiling"}, blank + ": \"video\" holds non-finite values"},
      {runH3Preview, {"--latents", blank, "--out", mp4}, blank + ": \"video\" holds non-finite values"},
      {runH3Preview, {"--latents", whole, "--out", mp4}, whole + ": \"video\" is stored as int32, not a float type"},
      {runH3Preview, {"--latents", step, "--out", mp4}, step + ": \"x_video\" is stored as int32, not a float type"},
      {runH3Upscale, {"--latents", blank}, blank + ": \"video\" holds non-finite values"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixtures::errorText([&] { c.run(c.args); }), c.message);
  // Checked after all the cases ran, so a single command that created its output early would be
  // caught.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(mp4));
}

// The letters l, f and o stand for paths this test does not create. Each message concerns the
// options alone, so the arguments have to be judged before a file is opened.
TEST(H3DecodeCommand, OptionErrors) {
  // The cases also fix some finer rules. --check-tiling still needs --latents, -3 is read as the
  // value of --window-size and then fails the range check, and x fails as a number before any
  // range applies.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--latents", "l", "--out"}, "--out needs a value"},
      {{"--latents", "l", "--frames", "2"}, "unknown flag --frames"},
      {{"--storage", "fp8", "--latents", "l"}, "--storage: resident, int8, packed or w8a8"},
      {{"--latents", "l"}, "--latents and --out are required"},
      {{"--check-tiling", "--out", "o"}, "--latents and --out are required"},
      {{"--latents", "l", "--out", "o", "--tile-batch", "0"}, "--tile-batch must be 1 or more, got 0"},
      {{"--latents", "l", "--out", "o", "--window-size", "-3"}, "--window-size must be 1 or more, got -3"},
      {{"--latents", "l", "--out", "o", "--repeat", "x"}, "--repeat: not a number: x"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(test::parseError(runH3Decode, args), message);
  // A preview call without --out answers with this whole line, so a new option changes the
  // expected text here too.
  const std::string usage = "usage: velmora h3-preview --latents <file> --out <mp4> [--reference <dump>] [--weights f] [--half]";
  // A flag at the end without a value is reported as such even when its name is unknown, as with
  // --bogus. With a value after it, as in --size 2, the name is what gets refused.
  const std::vector<std::pair<std::vector<std::string>, std::string>> previews{
      {{"--out", "x.mp4", "--latents"}, "--latents needs a value"},
      {{"--latents", "f"}, usage},
      {{"--latents", "f", "--out", "o", "--size", "2"}, "unknown flag --size"},
      {{"--half", "--out", "o", "--bogus"}, "--bogus needs a value"},
  };
  for (const auto& [args, message] : previews) EXPECT_EQ(test::parseError(runH3Preview, args), message);
}

}  // namespace
}  // namespace velmora

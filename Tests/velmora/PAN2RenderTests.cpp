// The PAN 2 render end to end on tiny model files: the flag table, the command in process and
// as the installed program, the worker job's events, cancels and ffmpeg failures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Support/AtomicFile.hpp"
#include "PAN2/PAN2Text.hpp"
#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/PAN2Fixture.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/Worker/WorkerJobs.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// The tiny model files are written once for the suite and shared by its tests, so a test that
// needs a changed model writes it to a ScratchDir of its own and points a flag there. model() and
// args() read `dir`, so they work only after SetUpTestSuite has run.
struct PAN2Files : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::writePAN2Models(dir->path() / "models");
    // The text encoder stage needs the tokenizer, and no flag names it: Resources::path looks for
    // it relative to the running test binary, so it has to be put there.
    fixtures::installQwen35TokenizerBesideProgram();
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string model(const char* file) { return (dir->path() / "models" / file).string(); }
  // The small clip's flags with the tiny models, then `more`.
  static Args args(const std::string& out, Args more = {}) {
    Args all{"--prompt", "a red fox", "--out", out, "--width", "256", "--height", "256", "--frames", "5",
             "--steps", "2", "--seed", "1", "--unet", model(PAN2Render::kDiTFile), "--clip",
             model(PAN2Render::kTextEncoderFile), "--vae", model(PAN2Render::kVAEFile)};
    // A repeated flag takes its last value, so `more` has to go at the end to override the flags
    // above: with {"--frames", "100"} the list holds both 5 and 100, and parse sees 100.
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  static std::string render(const Args& a) {
    testing::internal::CaptureStdout();
    try {
      PAN2Render::render(PAN2Render::parse(a));
    } catch (...) {
      // gtest allows one stdout capture at a time, so this one is ended before the exception
      // leaves; otherwise the next CaptureStdout would abort the test program.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  // An empty string means that the render went through, so comparing the result with a message
  // also catches a failure that didn't happen. Errors from parse and from the render itself both
  // come back here.
  static std::string error(const Args& a) {
    try {
      render(a);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};
fixtures::ScratchDir* PAN2Files::dir = nullptr;

TEST_F(PAN2Files, TheFlagsParseWithTheirMessages) {
  const std::string usage = PAN2Render::kUsage;
  // Runs the parser alone, without a render. Flags that are accepted give "(parsed)", which
  // matches no expected message and so fails the case.
  const auto fails = [&](Args more) {
    try {
      PAN2Render::parse(args("o", more));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(parsed)");
  };
  fixtures::ScratchDir files;
  std::ofstream(files / "prompt.txt") << "a fox";
  const std::string promptFile = (files / "prompt.txt").string(), vae = model(PAN2Render::kVAEFile);
  const struct {
    Args flags;
    std::string message;
  } cases[] = {
      {{"--frames", "100"}, "--frames 100: 4n + 1, from 5 to 481"},
      {{"--length", "485"}, "--frames 485: 4n + 1, from 5 to 481"},
      {{"--frames", "4"}, "--frames 4: 4n + 1, from 5 to 481"},
      {{"--frames", "242"}, "--frames 242: 4n + 1, from 5 to 481"},
      {{"--width", "250"}, "--width and --height: multiples of 32 from 256 to 2048"},
      {{"--height", "2080"}, "--width and --height: multiples of 32 from 256 to 2048"},
      {{"--steps", "0"}, "--steps 1 to 200"},
      {{"--steps", "201"}, "--steps 1 to 200"},
      {{"--steps", "2.5"}, "--steps: not a whole number: 2.5"},
      {{"--width", "99999999999999999999"}, "--width: out of range: 99999999999999999999"},
      {{"--seed", "-1"}, "--seed: not a seed: -1 (seeds are whole numbers from 0 to 18446744073709551615)"},
      {{"--seed", "18446744073709551616"},
       "--seed: not a seed: 18446744073709551616 (seeds are whole numbers from 0 to 18446744073709551615)"},
      {{"--cfg", "inf"}, "--cfg: not a finite number: inf"},
      {{"--cfg", "0x1p2"}, "--cfg: not a number: 0x1p2"},
      {{"--shift", "1e39"}, "--shift: out of range: 1e39"},
      {{"--width", "0x100"}, "--width: not a number: 0x100"},
      {{"--steps", "+-2"}, "--steps: not a number: +-2"},
      // Found before any model loads, not after sampling.
      {{"--crf", "52"}, "--crf must be from 0 to 51, not 52"},
      {{"--crf", "-1"}, "--crf must be from 0 to 51, not -1"},
      {{"--out", "/nowhere/clip.mp4"}, "--out /nowhere/clip.mp4: the folder /nowhere does not exist"},
      {{"--out", vae}, "--out " + vae + " would overwrite the input " + vae},
      {{"--prompt-file", promptFile, "--out", promptFile}, "--out " + promptFile + " would overwrite the input " + promptFile},
      {{"--shift", "x"}, "--shift: not a number: x"},
      {{"--shift", "0"}, "--shift 0.0: a shift above 0 and at most 1000"},
      {{"--shift", "-9"}, "--shift -9.0: a shift above 0 and at most 1000"},
      {{"--storage", "fp8"}, "unknown storage fp8"},
      {{"--vae-dtype", "float16"}, "--vae-dtype bfloat16 or float32"},
      {{"--bogus"}, "unknown flag --bogus\n" + usage},
      {{"--crf"}, "--crf needs a value\n" + usage},
      {{"--prompt", " \n "}, "a prompt is required\n" + usage},
      {{"--out", ""}, "--out is required\n" + usage},
      {{"--unet", "/nowhere/dit"}, "PAN 2's DiT isn't at /nowhere/dit (see the README's PAN 2 section)"},
      {{"--unet", "/a", "--vae", "/b"}, "PAN 2's DiT isn't at /a (see the README's PAN 2 section)"},
      {{"--vae", "/nowhere/vae"}, "PAN 2's VAE isn't at /nowhere/vae (see the README's PAN 2 section)"},
      {{"--text-encoder", "/n/t"}, "PAN 2's text encoder isn't at /n/t (see the README's PAN 2 section)"},
      {{"--image", "/nowhere.png"}, "--image /nowhere.png: no such file"},
  };
  // Whole messages are compared, usage text included. For the frame counts, 242 = 4 x 60 + 2 is
  // refused for its remainder, while 485 = 4 x 121 + 1 has the right form and is refused for its
  // size.
  for (const auto& c : cases) EXPECT_EQ(fails(c.flags), c.message) << c.flags.front();

  // The ends of the ranges are accepted: 481 = 4 x 120 + 1 frames, 2048 and 256 pixels, and the
  // largest 64-bit seed, which a signed or floating-point parse would lose.
  const auto o = PAN2Render::parse(args("o", {"--frames", "481", "--width", "2048", "--height", "256", "--seed",
                                              "18446744073709551615", "--storage", "packed", "--negative", "   ",
                                              "--cfg", "1.01", "--vae-dtype", "float32", "--save-latents"}));
  EXPECT_EQ(o.frames, 481);
  EXPECT_EQ(o.width, 2048);
  EXPECT_EQ(o.seed, UINT64_MAX);
  EXPECT_EQ(o.storage, core::Int8Storage::packed);
  // A negative prompt of blanks alone counts as none given.
  EXPECT_FALSE(o.negative);
  EXPECT_EQ(o.cfg, 1.01f);
  EXPECT_EQ(o.vaeDType, PAN2Render::VAEDType::float32);
  EXPECT_TRUE(o.saveLatents);
  EXPECT_EQ(o.prompt, "a red fox");
  // Seed 0 is the lower end of its range. White space around the prompt is cut off, so a prompt of
  // nothing else ends up empty, as in the table's "a prompt is required" case.
  EXPECT_EQ(PAN2Render::parse(args("o", {"--seed", "0", "--prompt", "\t x \n"})).prompt, "x");

  // Built without parse, so these are the values that stand when a flag is left out. They keep
  // parse's own rules: 1248 = 39 x 32 and 241 = 4 x 60 + 1.
  const PAN2Render::Options defaults;
  EXPECT_EQ(defaults.width, 1248);
  EXPECT_EQ(defaults.frames, 241);
  EXPECT_EQ(defaults.seed, 123u);
  EXPECT_EQ(defaults.crf, 19);
  EXPECT_TRUE(defaults.unet.ends_with("/diffusion_models/pan2/pan2_int8_convrot.safetensors"));

  // The latents file beside the video may not replace an input either.
  std::ofstream(files / "clip.mp4.latents.safetensors") << "mine";
  // The latents path is the video path with ".latents.safetensors" added, so the clash exists only
  // with --save-latents. The message names the --out path, not the latents path derived from it.
  EXPECT_EQ(fails({"--out", (files / "clip.mp4").string(), "--save-latents", "--image",
                   (files / "clip.mp4.latents.safetensors").string()}),
            "--out " + (files / "clip.mp4").string() + " would overwrite the input " +
                (files / "clip.mp4.latents.safetensors").string());

  // The prompt file's reader errors.
  std::ofstream(files / "bad.txt", std::ios::binary) << "\xff\xfe";
  // The byte 0xff can't occur in UTF-8, so the file is refused rather than read as text.
  EXPECT_NE(fails({"--prompt-file", (files / "bad.txt").string()}).find("not UTF-8"), std::string::npos);
  EXPECT_THROW(PAN2Render::parse(args("o", {"--prompt-file", (files / "missing.txt").string()})), std::exception);
}

TEST_F(PAN2Files, AFolderOutGetsAFiveFrameVideoAndTheLatentsAndTheSameSeedRepeatsIt) {
  fixtures::ScratchDir out;
  fs::create_directories(out / "a");
  const std::string printed = render(args((out / "a").string(), {"--save-latents"}));
  const fs::path video = out / "a/render.mp4";
  const json streams = test::probeStreams(video)["streams"];
  // The lines below index stream 0, so the test has to stop here if there is none. A single stream
  // also means that the clip has no audio track.
  ASSERT_EQ(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["width"], 256);
  EXPECT_EQ(streams[0]["height"], 256);
  EXPECT_EQ(streams[0]["r_frame_rate"], "24/1");
  // ffprobe gives this number as a string, and it counts the frames read from the stream instead
  // of relying on the file's header.
  EXPECT_EQ(streams[0]["nb_read_frames"], "5");

  const auto latents = core::loadSafeTensors(out / "a/render.mp4.latents.safetensors");
  ASSERT_EQ(latents.tensors.size(), 1u);
  const at::Tensor l = latents.tensors.at("latents").array;
  EXPECT_EQ(l.scalar_type(), at::kFloat);
  // Channels, time, height, width: 5 frames make 1 + 4 / 4 = 2 latent frames, and 256 pixels make
  // 256 / 16 = 16 cells a side.
  EXPECT_EQ(l.sizes(), (std::vector<int64_t>{48, 2, 16, 16}));
  EXPECT_TRUE(latents.metadata.empty());

  EXPECT_NE(printed.find("text encoder: "), std::string::npos) << printed;
  // The token count follows from the latents: 2 x 16 x 16 = 512 cells, four to a token, give 128.
  // No --cfg was passed, so 2.5 is the default guidance.
  EXPECT_NE(printed.find("sampling 256x256, 5 frames: 128 video tokens, 2 steps, cfg 2.5\n  step 1/2 "),
            std::string::npos) << printed;
  EXPECT_NE(printed.find("\n  step 2/2 "), std::string::npos);
  EXPECT_NE(printed.find("\ndecoded 5 frames in "), std::string::npos);
  EXPECT_NE(printed.find("\npan2: " + video.string() + " in "), std::string::npos);

  // A file path out, the same seed: identical latents and bytes.
  render(args((out / "b.mp4").string(), {"--save-latents"}));
  // Equal bytes need sampling, decoding and encoding all to repeat exactly, and neither the output
  // path nor the time of the run may find its way into the files.
  EXPECT_EQ(support::readFile(out / "b.mp4"), support::readFile(video));
  EXPECT_EQ(support::readFile(out / "b.mp4.latents.safetensors"), support::readFile(out / "a/render.mp4.latents.safetensors"));
  EXPECT_FALSE(fs::exists(out / "c.mp4"));
  // Only the seed differs, so unequal bytes show that it reaches the render; the comparisons above
  // would also pass if it were ignored.
  render(args((out / "c.mp4").string(), {"--seed", "2"}));
  EXPECT_NE(support::readFile(out / "c.mp4"), support::readFile(video));
}

TEST_F(PAN2Files, GuidanceOffEncodesNoNegativeAndAFirstFrameAddsItsStage) {
  fixtures::ScratchDir out;
  // A prompt of exactly 1536 ids with the tail (one id per letter) prints the length warning.
  const core::BPETokenizer tokenizer(Resources::path("qwen35_tokenizer"));
  // The tail's ids count towards the limit, so the letters fill what it leaves: a tail of 10 ids
  // would mean 1536 - 10 = 1526 letters.
  const std::string longPrompt(pan2::PAN2Text::maxTokens - tokenizer.encode(pan2::PAN2Text::tail).size(), 'a');
  const std::string off = render(args((out / "a.mp4").string(), {"--cfg", "1", "--prompt", longPrompt}));
  EXPECT_NE(off.find("  warning: the prompt is longer than 1536 tokens; PAN 2 reads only the first 1536\n"
                     "text encoder: 1536 + 0 tokens in "),
            std::string::npos) << off;
  EXPECT_NE(off.find("cfg 1.0\n"), std::string::npos) << off;
  // At cfg 1 the negative side was "+ 0"; 1.01 is enough to turn guidance on, so the negative
  // prompt is encoded and its count is no longer 0.
  const std::string on = render(args((out / "b.mp4").string(), {"--cfg", "1.01", "--negative", "dark"}));
  EXPECT_EQ(on.find(" + 0 tokens in "), std::string::npos) << on;
  EXPECT_EQ(on.find("warning"), std::string::npos) << on;

  fixtures::testPicture(48, 96).writePNG((out / "portrait.png").string());
  std::vector<std::string> stages;
  testing::internal::CaptureStdout();
  // Called directly because the fixture's render() takes no progress callback.
  PAN2Render::render(PAN2Render::parse(args((out / "c.mp4").string(), {"--image", (out / "portrait.png").string()})),
                     [&](const H3Render::Progress& p) {
                       // A progress value holds one of several kinds; the others are passed over,
                       // which leaves the stage names in the order they began.
                       if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value)) stages.push_back(s->name);
                     });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stages, (std::vector<std::string>{"text encoder", "first frame", "DiT", "decode"}));
  EXPECT_NE(printed.find("first frame: " + (out / "portrait.png").string() + " encoded"), std::string::npos);
  // The picture adds a stage but no frame: the clip keeps the length asked for.
  EXPECT_EQ(test::probeStreams(out / "c.mp4")["streams"][0]["nb_read_frames"], "5");
}

TEST_F(PAN2Files, TheFirstFrameCoversTheClipAndIsCutCentred) {
  fixtures::ScratchDir out;
  fixtures::testPicture(100, 200).writePNG((out / "portrait.png").string());
  // The arguments are width 256, then height 128, while the tensor comes back as height, width,
  // channels.
  const at::Tensor frame = PAN2Render::firstFrame((out / "portrait.png").string(), 256, 128);
  EXPECT_EQ(frame.sizes(), (std::vector<int64_t>{128, 256, 3}));
  EXPECT_GE(frame.min().item<float>(), -1.0f);
  EXPECT_LE(frame.max().item<float>(), 1.0f);
  // Scaled by 2.56 to 256 x 512, rows 192 ... 319 kept.
  const core::RGBImage source = core::RGBImage::load((out / "portrait.png").string());
  // The larger of the two ratios, 256 / 100 = 2.56 and 128 / 200 = 0.64, is used so that the
  // picture covers the clip. That leaves 512 - 128 = 384 rows too many, and half of them, 192, go
  // from the top. The values 0 to 1 then become -1 to 1.
  const at::Tensor expected = source.resizedLanczos(256, 512).cropped(0, 192, 256, 128).floatArray() * 2 - 1;
  EXPECT_TRUE(at::equal(frame, expected));
  EXPECT_THROW(PAN2Render::firstFrame((out / "missing.png").string(), 256, 256), std::exception);
}

TEST_F(PAN2Files, CheckpointsOfTheWrongSizesFailNamingThem) {
  fixtures::ScratchDir out;
  // The tiny text encoder writes states 32 wide, so a DiT made to read 48 can't use them.
  fixtures::TinyPAN2DiT wide;
  wide.textDim = 48;
  wide.write(out / "wide.safetensors");
  // Both files are named before either model loads, so before any stage line.
  testing::internal::CaptureStdout();
  std::string message;
  try {
    // The output is captured by hand because error() drops whatever was printed before the
    // failure, and here it has to be seen that nothing was.
    PAN2Render::render(PAN2Render::parse(args((out / "a.mp4").string(), {"--unet", (out / "wide.safetensors").string()})));
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(message, "the text encoder " + model(PAN2Render::kTextEncoderFile) + " writes states 32 wide; the DiT " +
                         (out / "wide.safetensors").string() + " reads 48");
  // This VAE shrinks time by 2, while the frame counts PAN 2 accepts, 4n + 1, are built on a
  // factor of 4.
  fixtures::TinyWan22VAE shortVAE;
  shortVAE.fourTimesTime = false;
  shortVAE.write(out / "vae.safetensors");
  EXPECT_NE(error(args((out / "b.mp4").string(), {"--vae", (out / "vae.safetensors").string()}))
                .find("scale space by 8 and time by 2"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(out / "b.mp4"));
}

TEST_F(PAN2Files, AnImageThatCannotBeReadFailsWithTheLoadersErrorBeforeAnyVideo) {
  fixtures::ScratchDir out;
  // The file exists, so the "no such file" message doesn't apply and the failure comes from its
  // contents.
  std::ofstream(out / "broken.png") << "not an image";
  const std::string message = error(args((out / "a.mp4").string(), {"--image", (out / "broken.png").string()}));
  EXPECT_NE(message.find((out / "broken.png").string()), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(out / "a.mp4"));
}

// A failed encode removes only its own temporary file: an earlier render at the output path
// stays as it was.
TEST_F(PAN2Files, AFailingOrMissingFFmpegKeepsWhatStoodAtTheOutputPath) {
  fixtures::ScratchDir out;
  fixtures::ScratchDir empty;
  std::ofstream(out / "a.mp4") << "earlier";
  std::ofstream(out / "b.mp4") << "earlier";
  {
    // With no ffmpeg to be found on the PATH the exit code is 127, the one shells use for a
    // command that is not found.
    fixtures::PathPrefix only(empty.path(), true);
    EXPECT_EQ(error(args((out / "a.mp4").string(), {"--save-latents"})), "ffmpeg exited 127");
  }
  EXPECT_EQ(support::readFile(out / "a.mp4"), "earlier");
  EXPECT_TRUE(fs::exists(out / "a.mp4.latents.safetensors"));  // written before ffmpeg starts

  fixtures::ScratchDir fake;
  // The loop leaves the last argument, the output file, in `last`. Standard input is read to its
  // end so that the render can hand over all its frames without a broken pipe; then a partial file
  // is left behind with a failing exit code.
  fixtures::writeScript(fake / "ffmpeg", "for a; do last=$a; done\ncat > /dev/null\necho partial > \"$last\"\nexit 1\n");
  {
    fixtures::PathPrefix first(fake.path());
    EXPECT_EQ(error(args((out / "b.mp4").string())), "ffmpeg exited 1");
  }
  EXPECT_EQ(support::readFile(out / "b.mp4"), "earlier");
  // The three entries are a.mp4, its latents file and b.mp4, so the "partial" file written by the
  // script is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 3);
}

// One NaN in a weight: the render fails after sampling, before any latents file or video.
TEST_F(PAN2Files, NonFiniteLatentsFailTheRenderWithoutFiles) {
  fixtures::ScratchDir out;
  auto dit = core::loadSafeTensors(model(PAN2Render::kDiTFile));
  std::map<std::string, core::StoredTensor> broken;
  for (auto& [name, stored] : dit.tensors) {
    // The clone has memory of its own, so filling it leaves the loaded tensors as they were.
    at::Tensor array = stored.array.clone();
    // fill_ sets every element of this one bias; a NaN survives each addition and multiplication,
    // so it carries through to the latents.
    if (name == "x_embedder.bias") array.fill_(NAN);
    broken.emplace(name, core::StoredTensor(array));
  }
  core::saveSafeTensors(out / "nan.safetensors", broken);
  // One step without guidance is enough, as the first pass through the DiT already gives NaN.
  EXPECT_EQ(error(args((out / "a.mp4").string(), {"--unet", (out / "nan.safetensors").string(), "--save-latents",
                                                     "--steps", "1", "--cfg", "1"})),
            "non-finite values after DiT");
  EXPECT_FALSE(fs::exists(out / "a.mp4"));
  // --save-latents was on, so a missing file means that the check comes before the latents are
  // written.
  EXPECT_FALSE(fs::exists(out / "a.mp4.latents.safetensors"));
}

TEST_F(PAN2Files, WorkerJobsReportTheirStagesAndLoadEveryModelAgain) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  // The first word picks the job kind; the rest are the flags the command takes.
  Args job{"pan2"};
  for (auto& a : args((out / "a.mp4").string())) job.push_back(a);
  // The count covers the whole process and earlier tests have raised it, so only differences are
  // compared.
  const int64_t before = core::Checkpoint::openCount();
  rig.run("a", job);
  const int64_t opens = core::Checkpoint::openCount() - before;
  const auto events = rig.captured.events();
  test::expectJobEvents(events, {"text encoder", "DiT"}, 2, nullptr, "frames");
  // The video frames as the VAE hands them over: one from the first latent frame, four from each later one.
  std::vector<int64_t> decoded;
  for (const auto& e : test::stageEvents(events, "decode")) {
    if (e["event"] == "step") decoded.push_back(e["step"]);
  }
  // Each step carries the frames so far, not the size of the batch: 1, then 1 + 4 = 5.
  EXPECT_EQ(decoded, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(events.at(1), json({{"event", "stage"}, {"id", "a"}, {"name", "text encoder"}, {"steps", 0}}));
  EXPECT_TRUE(fs::exists(out / "a.mp4"));

  const int64_t second = core::Checkpoint::openCount();
  rig.run("b", job);
  // The same number of files is opened again, so no model is kept from the first job; a cache
  // between jobs would make this number smaller.
  EXPECT_EQ(core::Checkpoint::openCount() - second, opens);
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");

  // Bad flags end the job with a "failed" event that carries parse's message, and the rig goes on
  // to report it like the jobs before.
  rig.run("c", {"pan2", "--prompt", "x", "--out", "o", "--frames", "100"});
  EXPECT_EQ(rig.captured.events().back()["event"], "failed");
  EXPECT_EQ(rig.captured.events().back()["error"], "--frames 100: 4n + 1, from 5 to 481");
}

TEST_F(PAN2Files, ACancelAtDecodeStopsFFmpegAndKeepsWhatStoodAtTheOutputPath) {
  // Job kinds are registered for the whole process, so the real one is kept here to be put back
  // after the run.
  const JobKind original = WorkerJobs::select({"pan2"});
  JobKind cancelling = original;
  cancelling.parse = [](const std::vector<std::string>& a) -> PreparedRender {
    const auto options = PAN2Render::parse(a);
    // The options are captured by value because this function runs after parse has returned and
    // its locals are gone.
    return [options](WorkerCaches&, const H3Render::ProgressCallback& progress) {
      PAN2Render::render(options, [&](const H3Render::Progress& p) {
        // The worker's own callback goes first, so the decode stage is still reported before the
        // cancel takes hold.
        progress(p);
        if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value); s && s->name == "decode")
          core::Cancellation::cancel();
      });
    };
  };
  WorkerJobs::define(cancelling);
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  Args job{"pan2"};
  for (auto& a : args((out / "a.mp4").string())) job.push_back(a);
  std::ofstream(out / "a.mp4") << "earlier";
  rig.run("a", job);
  WorkerJobs::define(original);
  // The cancel flag is shared by the process too; left set, it would stop the renders of later
  // tests.
  core::Cancellation::reset();
  // A cancel must be told apart from an error: the job ends in "cancelled", not "failed".
  EXPECT_EQ(rig.captured.events().back()["event"], "cancelled") << rig.captured.text();
  EXPECT_EQ(support::readFile(out / "a.mp4"), "earlier");
}

// A plain TEST, because the installed copy brings its own models and doesn't use the fixture's.
TEST(PAN2Command, TheInstalledProgramRendersAtTheDefaultPathsAndPrintsErrors) {
  test::InstalledPAN2 installed;
  fs::create_directories(installed.dir / "out");
  std::ofstream(installed.dir / "p.txt") << "a red fox\n";
  // None of --unet, --clip and --vae is given, so the run succeeds only if the default paths lead
  // to the installed models.
  auto r = installed.run({"pan2", "--prompt-file", (installed.dir / "p.txt").string(), "--out",
                          (installed.dir / "out").string(), "--width", "256", "--height", "256", "--frames", "5",
                          "--steps", "2", "--seed", "1", "--save-latents"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("sampling 256x256, 5 frames: 128 video tokens, 2 steps, cfg 2.5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npeak "), std::string::npos);
  EXPECT_TRUE(fs::exists(installed.dir / "out/render.mp4"));
  EXPECT_TRUE(fs::exists(installed.dir / "out/render.mp4.latents.safetensors"));
  // The error text is compared whole, so a value out of range prints one line on the error output,
  // without the usage text that an unknown flag brings.
  r = installed.run({"pan2", "--prompt", "x", "--out", "o", "--steps", "0"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: --steps 1 to 200\n");
}

}  // namespace
}  // namespace velmora

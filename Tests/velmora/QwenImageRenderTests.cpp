// The Qwen-Image render end to end on tiny model files: the command and its options, edits of
// pictures, and worker jobs in process and through the real worker program.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/QwenImageFixture.hpp"
#include "velmora/QwenImage/QwenImageModels.hpp"
#include "velmora/QwenImage/QwenImageRender.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/WorkerProcess.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Args;
using test::bytes;
using test::count;

// Beside the models root: the prompt file "p.txt" and the 300 x 200 picture "a.png".
struct QwenImageFamily {
  // The same words as in p.txt, which ends in a newline as well.
  static inline const std::string prompt = "a red cube";
  // Called once, from SetUpTestSuite, with the suite's scratch folder plus "models" as root. The
  // prompt file and the picture go to root's parent, where path() looks for them, so they never
  // sit among the model files.
  static void prepare(const fs::path& root) {
    fixtures::writeQwenImageModels(root);
    fixtures::installTokenizerBesideProgram();
    std::ofstream(root.parent_path() / "p.txt") << "a red cube\n";
    test::writePicture(root.parent_path() / "a.png", 300, 200);
  }
  static void run(const Args& args) { QwenImageRender::run(args); }
};
struct QwenImageFiles : test::RenderSuite<QwenImageFamily> {
  // Usable only inside a TEST_F body, because dir is null before SetUpTestSuite and again after
  // TearDownTestSuite.
  static std::string path(const std::string& name) { return (dir->path() / name).string(); }
};

TEST_F(QwenImageFiles, TextToImageWritesRGBAImagesAndTheThirteenKeyRecord) {
  fixtures::ScratchDir out;
  // render() puts these options after the suite's own, so the size stays 256 x 256 and the batch
  // makes two pictures.
  const std::string printed =
      render((out / "a").string(), {"--prompt-file", path("p.txt"), "--seed", "3", "--batch", "2"});
  for (const char* name : {"a/image_1.png", "a/image_2.png"}) {
    EXPECT_EQ(core::RGBImage::loadRGBA((out / name).string()).size(), 256u * 256 * 4) << name;
  }
  const json record = json::parse(bytes(out / "a/run.json"));
  EXPECT_EQ(record.size(), 13u);
  EXPECT_EQ(record["model"], "qwen-image");
  EXPECT_EQ(record["mode"], "turbo");
  EXPECT_EQ(record["storage"], "int8");
  EXPECT_EQ(record["width"], 256);
  EXPECT_EQ(record["images_in"], json::array());
  EXPECT_EQ(record["edit_size"], json::array());
  EXPECT_EQ(record["steps"], 8);
  // A schedule holds one sigma more than there are steps: 8 steps give 9 values. The size is
  // asserted first because the next check indexes into the array.
  ASSERT_EQ(record["sigmas"].size(), 9u);
  EXPECT_NEAR(record["sigmas"][7].get<double>(), 0.414568, 1e-6);
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));
  EXPECT_NE(printed.find("text encoder: "), std::string::npos);
  EXPECT_NE(printed.find(" kept) in "), std::string::npos);
  // There is no input picture, so no VAE encode line may be printed.
  EXPECT_EQ(printed.find("VAE encode"), std::string::npos);
  // The step lines count on across the batch instead of starting again for each picture: 2 images
  // of 8 steps give 16 lines, the last reading 16/16.
  EXPECT_EQ(count(printed, "  step "), 16u);
  EXPECT_NE(printed.find("  step 16/16 "), std::string::npos);
  EXPECT_NE(printed.find("qwen-image: " + (out / "a").string() + " in "), std::string::npos);

  // The same seed without --batch must give the first picture of the batch byte for byte, so batch
  // size does not change image 1. The second picture of the batch has to differ from the first.
  render((out / "b").string(), {"--prompt-file", path("p.txt"), "--seed", "3"});
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "a/image_2.png"));
}

TEST_F(QwenImageFiles, BaseModeTakesTwentyFiveStepsOnTheDiTWithoutTheTurboWord) {
  fixtures::ScratchDir out;
  // Parsed here instead of going through render(), so that the test can look at the DiT path the
  // options resolve to and hand in a model cache of its own.
  auto options = QwenImageRender::parse(args((out / "a").string(), {"--mode", "base"}));
  EXPECT_EQ(options.unet(), models() + "/diffusion_models/qwen21/qwen_image_2.1_int8_convrot.safetensors");
  QwenImageModels cache;
  // The cache is described after the render has returned, so the models have to stay in it until
  // then.
  cache.keep = true;
  // Captured only to keep the render's printing out of the test log; the text is dropped.
  testing::internal::CaptureStdout();
  QwenImageRender::render(options, cache, [](const H3Render::Progress&) {});
  testing::internal::GetCapturedStdout();
  const json record = json::parse(bytes(out / "a/run.json"));
  EXPECT_EQ(record["mode"], "base");
  EXPECT_EQ(record["steps"], 25);
  // 25 steps need 26 sigmas, running from exactly 1.0 at index 0 to exactly 0.0 at index 25.
  ASSERT_EQ(record["sigmas"].size(), 26u);
  EXPECT_EQ(record["sigmas"][0].get<double>(), 1.0);
  EXPECT_EQ(record["sigmas"][25].get<double>(), 0.0);
  EXPECT_EQ(cache.describe()["loaded"][0]["file"], "qwen_image_2.1_int8_convrot.safetensors");
}

TEST_F(QwenImageFiles, AnEditEncodesThePictureBeforeTheDiT) {
  fixtures::ScratchDir out;
  // The picture is 300 x 200 but the suite's options ask for 256 x 256, and the record has to show
  // the requested size as edit_size.
  const std::string printed = render((out / "e").string(), {"--image", path("a.png"), "--seed", "3"});
  const json record = json::parse(bytes(out / "e/run.json"));
  EXPECT_EQ(record["edit_size"], json({256, 256}));
  EXPECT_EQ(record["images_in"], json({path("a.png")}));
  EXPECT_EQ(record["width"], 256);
  EXPECT_EQ(core::RGBImage::loadRGBA((out / "e/image_1.png").string()).size(), 256u * 256 * 4);
  const size_t text = printed.find("text encoder: "), vae = printed.find("VAE encode: 1 image(s) in ");
  // Both lines must be found before their offsets are compared: npos is the largest size_t, so a
  // missing VAE line would otherwise pass as coming after the text encoder.
  ASSERT_NE(text, std::string::npos);
  ASSERT_NE(vae, std::string::npos) << printed;
  EXPECT_LT(text, vae);
  EXPECT_NE(printed.find(" kept) in "), std::string::npos);
}

TEST(QwenImageOptions, BadOptionsFailWithTheirMessages) {
  const Args base{"--prompt", "p", "--out", "o"};
  // Appends a case's flags to a command that is complete without them, so the refusal can only
  // come from the added flags.
  auto with = [&](const Args& more) { return test::joined(base, more); };
  // Messages are compared whole. With a picture, --width 0 clashes with the height's default of
  // 1024, while without one it falls through to the range check. 1030 is refused because 64 x 16
  // is 1024 and leaves 6 over; 1040 is 65 x 16 and passes.
  const std::vector<std::pair<Args, std::string>> cases{
      {with({"--mode", "Turbo"}), "--mode turbo|base"},
      {with({"--vae-dtype", "f64"}), "--vae-dtype bf16|f32|f16"},
      {with({"--storage", "packed"}), "--storage int8|w8a8"},
      {with({"--image", "a", "--image", "b", "--image", "c", "--image", "d"}), "--image: 1 to 3 images"},
      {with({"--image", "a", "--image", "b", "--batch", "2"}), "--batch: edit renders one image"},
      {with({"--image", "a", "--width", "0"}), "--width and --height: both 0, or both set"},
      {with({"--width", "0"}), "--width must be a multiple of 16 from 256 to 2048, got 0"},
      {with({"--image", "a", "--width", "1030", "--height", "1040"}),
       "--width must be a multiple of 16 from 256 to 2048, got 1030"},
  };
  for (const auto& [args, message] : cases) {
    // parseError returns "(parsed)" for options that are accepted, so a case that stops being
    // refused shows up as a mismatch.
    EXPECT_EQ(test::parseError(QwenImageRender::parse, args), message) << ::testing::PrintToString(args);
  }
  // A size flag not given keeps its default; none given keeps the first picture's shape.
  const auto options = QwenImageRender::parse(with({"--image", "a", "--width", "512"}));
  EXPECT_EQ(options.width, 512);
  EXPECT_EQ(options.height, 1024);
  const auto kept = QwenImageRender::parse(with({"--image", "a", "--vae-dtype", "f16"}));
  EXPECT_EQ(kept.width, 0);
  EXPECT_EQ(kept.height, 0);
  EXPECT_EQ(kept.vaeDtype, at::kHalf);
  EXPECT_EQ(count(QwenImageRender::usage, "\n                          ["), 2u);
}

TEST_F(QwenImageFiles, WorkerEditJobsReportTheirStagesAndReuseTheirModels) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  // The qualified name is needed because the variable being declared is also called job and hides
  // the suite's function in its own initializer.
  const Args job = QwenImageFiles::job("qwen-image", (out / "a").string(), {"--image", path("a.png")});
  rig.run("a", job);
  // Event positions are fixed here: "started" at 0, the three stages at 1 to 3, the eight steps at
  // 4 to 11 and "decode" at 12.
  test::expectJobEvents(
      rig.captured.events(), {"text encoder", "VAE encode", "DiT"}, 8,
      json::parse(R"([{"model":"Qwen-Image DiT","file":"qwen_image_2.1_turbo_int8_convrot.safetensors"},
                      {"model":"Qwen-Image VAE"},{"model":"Qwen-Image VAE encoder"}])"));
  // openCount() is a running total, so only the difference across the second job says what that
  // job opened.
  const int64_t before = core::Checkpoint::openCount();
  rig.run("b", job);
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
  EXPECT_EQ(core::Checkpoint::openCount() - before, 2);  // the text tower and its vision tower

  // An undecodable picture fails before the text encoder.
  std::ofstream(path("bad.png")) << "not a picture";
  Args bad = job;
  // The job's last argument is the picture's path, so replacing it leaves the rest of the job as
  // it was.
  bad.back() = path("bad.png");
  rig.run("c", bad);
  const auto events = rig.captured.events();
  EXPECT_EQ(events.back()["event"], "failed");
  // rfind with position 0 matches only at the start of the text, so this checks a prefix and
  // leaves the decoder's own reason open.
  EXPECT_EQ(std::string(events.back()["error"]).rfind("cannot decode " + path("bad.png") + ": ", 0), 0u)
      << events.back().dump();
  // With "started" directly before "failed", no stage can have been announced in between.
  EXPECT_EQ(events[events.size() - 2]["event"], "started");
}

TEST(QwenImageWorker, ASecondEditNeedsNoDiTOrVAEFileABadJobFailsAndACancelEndsCancelled) {
  test::InstalledQwenImage installed;
  const std::string picture = test::writePicture(installed.dir / "a.png", 320, 240);
  test::ReadyWorker worker({installed.program.string(), "worker", "--floor-gb", "0"}, installed.environment());
  EXPECT_EQ(worker.ready["event"], "ready");
  // Each id gets its own output folder, so the second job's picture cannot be mistaken for the
  // first one's.
  auto edit = [&](const std::string& id) {
    return Args{"qwen-image", "--prompt", "swap", "--out", (installed.dir / "out" / id).string(), "--image", picture,
                "--width", "256", "--height", "256"};
  };
  EXPECT_EQ(worker.job("a", edit("a"))["event"], "finished");
  // With both folders moved away, the second edit can finish only with the DiT and VAE the worker
  // already holds from the first.
  fs::rename(installed.models / "diffusion_models", installed.dir / "moved-dits");
  fs::rename(installed.models / "vae", installed.dir / "moved-vae");
  const json second = worker.job("b", edit("b"));
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_TRUE(fs::exists(installed.dir / "out/b/image_1.png"));

  // The folders go back before job "c", whose base mode uses a different DiT file from the turbo
  // edits and so has to find it on disk.
  fs::rename(installed.dir / "moved-dits", installed.models / "diffusion_models");
  fs::rename(installed.dir / "moved-vae", installed.models / "vae");
  // A job with bad options fails with its message and the worker takes the next one.
  Args bad = edit("bad");
  for (const char* s : {"--batch", "2"}) bad.push_back(s);
  const json failed = worker.job("bad", bad);
  EXPECT_EQ(failed["event"], "failed");
  EXPECT_EQ(failed["error"], "--batch: edit renders one image");
  // Sent without waiting for its end, since it has to be cancelled on the way. Eight images of 25
  // steps make 200 steps, which leaves time for the cancel to arrive.
  worker.send(test::jobLine("c", {"qwen-image", "--prompt", "x", "--out", (installed.dir / "out/c").string(),
                                  "--mode", "base", "--width", "256", "--height", "256", "--batch", "8"})
                  .dump());
  // Waits for the first step so that the cancel meets a render under way. A failure also ends the
  // loop, as no step would follow it.
  while (auto event = worker.nextEvent(std::chrono::seconds(240))) {
    if ((*event)["event"] == "step" || (*event)["event"] == "failed") break;
  }
  worker.send(R"({"type":"cancel","id":"c"})");
  EXPECT_EQ(test::untilFinal(worker, "c").back()["event"], "cancelled");
  EXPECT_TRUE(worker.finish());
}

}  // namespace
}  // namespace velmora

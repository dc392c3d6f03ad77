// The Ideogram 4 render end to end on tiny model files: the command in process, the worker job
// in process and through the real worker program.
#include <gtest/gtest.h>

#include "velmora/RenderSuite.hpp"

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/WorkerProcess.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::bytes;
using Args = std::vector<std::string>;

const std::string kCaption = R"({"caption": "a red cube"})";

// Adapts the shared render suite to Ideogram 4 by supplying the prompt, the set-up of the model
// tree and the way into the render. The render runs inside the test process, not in a child.
struct Ideogram4Family {
  static inline const std::string prompt = kCaption;
  static void prepare(const fs::path& root) {
    fixtures::writeIdeogram4Models(root);
    fixtures::installTokenizerBesideProgram();
  }
  static void run(const Args& args) { Ideogram4Render::run(args); }
};
using Ideogram4Files = test::RenderSuite<Ideogram4Family>;

TEST_F(Ideogram4Files, TheCommandWritesTwoImagesAndTheElevenKeyRecord) {
  fixtures::ScratchDir out;
  // No size is passed here, so the 256 x 256 checked below comes from the suite's render helper,
  // not from the command's default width of 1024. Two images of 12 turbo steps make the 24 steps
  // in the output.
  const std::string printed = render((out / "a").string(), {"--seed", "7", "--batch", "2", "--mode", "turbo"});
  for (const char* name : {"a/image_1.png", "a/image_2.png"}) {
    const auto image = core::RGBImage::load((out / name).string());
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
  }
  const json record = json::parse(bytes(out / "a/run.json"));
  // The count and the eleven names together pin the key set: a missing key fails the loop and an
  // added one fails the count.
  EXPECT_EQ(record.size(), 11u);
  for (const char* key : {"model", "mode", "width", "height", "seed", "batch", "steps", "sigmas", "storage",
                          "images", "seconds"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(record["model"], "ideogram4");
  EXPECT_EQ(record["mode"], "turbo");
  EXPECT_EQ(record["storage"], "int8");
  EXPECT_EQ(record["steps"], 12);
  // One sigma more than the steps, as they are the bounds of the steps: the list starts just under
  // 1 and ends at exactly 0.
  ASSERT_EQ(record["sigmas"].size(), 13u);
  EXPECT_NEAR(record["sigmas"][0].get<double>(), 0.99987661, 1e-8);
  EXPECT_EQ(record["sigmas"][12].get<double>(), 0.0);
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));

  EXPECT_NE(printed.find("text encoder: "), std::string::npos);
  EXPECT_NE(printed.find("  step 1/24 "), std::string::npos);
  // The command line's count of the stage stands after the last step line.
  EXPECT_NE(printed.find("s (image 2/2)\n  DiT 24/24 steps "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s\nsampled 2 image(s), 12 steps each, in "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s: image_1.png, image_2.png\nideogram4: " + (out / "a").string() + " in "), std::string::npos);
  EXPECT_NE(printed.find("\npeak "), std::string::npos);
  // Counts the lines by their two leading spaces and the blank after the word, which the summary's
  // "DiT 24/24 steps" does not match. The search resumes one character past a hit, so none is
  // counted twice.
  size_t stepLines = 0;
  for (size_t at = printed.find("  step "); at != std::string::npos; at = printed.find("  step ", at + 1)) ++stepLines;
  EXPECT_EQ(stepLines, 24u);

  // The same seed gives the same bytes, another seed others; the images of a batch differ.
  render((out / "b").string(), {"--seed", "7", "--mode", "turbo"});
  render((out / "c").string(), {"--seed", "8", "--mode", "turbo"});
  // Folder b was rendered without --batch, so equal bytes also show that the first image does not
  // depend on the size of the batch.
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "c/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "a/image_2.png"));
}

TEST_F(Ideogram4Files, EveryStorageRendersAndTheDefaultModeTakesTwentySteps) {
  fixtures::ScratchDir out;
  for (const char* storage : {"resident", "int8", "packed", "w8a8"}) {
    render((out / storage).string(), {"--storage", storage});
    const json record = json::parse(bytes(out / storage / "run.json"));
    EXPECT_EQ(record["storage"], storage);
    EXPECT_EQ(record["mode"], "default");
    EXPECT_EQ(record["steps"], 20);
  }
}

TEST_F(Ideogram4Files, MissingFilesFailWithTheCheckpointsError) {
  fixtures::ScratchDir out;
  fs::create_directories(out / "models/text_encoders");
  // Copies just the text encoder, so the failure has to name a DiT file. The path constants begin
  // with a slash, which is why they are appended to a directory string with + instead of being
  // joined as paths.
  fs::copy_file(models() + Ideogram4Render::kTextEncoder, (out / "models").string() + Ideogram4Render::kTextEncoder);
  Ideogram4Models cache;
  auto options = Ideogram4Render::parse(args((out / "o").string(), {}));
  options.models = (out / "models").string();
  const auto failed = test::failedRender([&](const auto& onProgress) { Ideogram4Render::render(options, cache, onProgress); });
  EXPECT_NE(failed.message.find("ideogram4_int8_convrot.safetensors"), std::string::npos) << failed.message;
  // A failed load must leave the cache without DiTs, so a later job cannot pick up a partly loaded
  // set.
  EXPECT_FALSE(cache.dits);
}

TEST_F(Ideogram4Files, WorkerJobsReportTheirStagesAndASecondJobOpensNoDiTOrVAE) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  // The same argument list serves jobs a, b and c, so differences between them come from the state
  // of the caches.
  const Args job = Ideogram4Files::job("ideogram4", (out / "a").string(), {"--mode", "turbo", "--batch", "2"});
  rig.run("a", job);
  test::expectJobEvents(rig.captured.events(), {"text encoder", "DiT"}, 24,
                        json::parse(R"([{"model":"Ideogram 4 DiTs"},{"model":"Flux2 VAE"}])"));
  // The decoder's blocks of both images in one count.
  EXPECT_EQ(test::stageEvents(rig.captured.events(), "decode").front()["steps"],
            2 * flux2vae::Flux2VAEDecoder::decodeUnits);

  // openCount is a running total, so the test looks at its growth across one job rather than at
  // its value.
  const int64_t before = core::Checkpoint::openCount();
  rig.run("b", job);
  EXPECT_EQ(core::Checkpoint::openCount() - before, 1);  // the text encoder only
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");

  // A budget the DiTs nearly fill: the text encoder's room drops them, and they load again.
  rig.caches.configure(true, 1'000'000'000, 0, false);
  const int64_t tight = core::Checkpoint::openCount();
  const std::string printed = rig.run("c", job);
  EXPECT_NE(printed.find("  memory: the text encoder needs 2.0 GB, 1.0 GB free: unloading the DiTs\n"),
            std::string::npos)
      << printed;
  // Three files are opened: the text encoder and the two DiTs. The decoder outlives the unloading,
  // or there would be a fourth.
  EXPECT_EQ(core::Checkpoint::openCount() - tight, 3);
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");

  // A parse error fails the job and leaves every family's models in place.
  rig.run("d", {"ideogram4", "--prompt", kCaption, "--out", "o", "--width", "abc"});
  EXPECT_EQ(rig.captured.events().back()["event"], "failed");
  EXPECT_EQ(rig.captured.events().back()["error"], "--width: not a number: abc");
  EXPECT_TRUE(rig.caches.ideogram4.dits && rig.caches.ideogram4.decoder);
}

// The installed program as a worker with --floor-gb 0 and any further options.
struct RealWorker {
  // Must stay declared before worker: members are built in this order and destroyed in reverse, so
  // the worker object goes before the installation its program runs from.
  test::InstalledIdeogram4 installed;
  std::optional<test::ReadyWorker> worker;
  explicit RealWorker(Args options = {}) {
    Args argv{installed.program.string(), "worker", "--floor-gb", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    worker.emplace(argv, installed.environment());
    EXPECT_EQ(worker->ready["event"], "ready");
  }
  // Sends an ideogram4 job at 256 x 256 (unless `more` says otherwise) and returns its final event.
  json job(const std::string& id, Args more) {
    Args a{"ideogram4", "--prompt", kCaption, "--out", (installed.dir / "out" / id).string(), "--width", "256",
           "--height", "256"};
    // The caller's flags come last, and since the parser lets a later flag replace an earlier one,
    // they can override the size given above.
    a.insert(a.end(), more.begin(), more.end());
    return worker->job(id, a);
  }
  void finish() { EXPECT_TRUE(worker->finish()); }
};

TEST(Ideogram4Worker, ASecondJobNeedsNoDiTOrVAEFile) {
  RealWorker real;
  EXPECT_EQ(real.job("a", {"--mode", "turbo"})["event"], "finished");
  // With both folders renamed, opening a DiT or the VAE by its path would fail, so job b can
  // finish only on the models kept from job a. The text encoder stays in place because a later job
  // opens it again.
  fs::rename(real.installed.models / "diffusion_models", real.installed.dir / "moved-dits");
  fs::rename(real.installed.models / "vae", real.installed.dir / "moved-vae");
  const json second = real.job("b", {"--mode", "turbo"});
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_TRUE(fs::exists(real.installed.dir / "out/b/image_1.png"));
  real.finish();
}

TEST(Ideogram4Worker, AOneGigabyteBudgetUnloadsTheDiTsForTheTextEncoder) {
  RealWorker real({"--memory-gb", "1"});
  // Two jobs are needed: the first leaves the DiTs in memory, and the second has to drop them to
  // make room for its text encoder.
  EXPECT_EQ(real.job("a", {"--mode", "turbo"})["event"], "finished");
  EXPECT_EQ(real.job("b", {"--mode", "turbo"})["event"], "finished");
  bool unloaded = false;
  for (const auto& line : real.worker->lines()) unloaded = unloaded || line.ends_with("free: unloading the DiTs");
  EXPECT_TRUE(unloaded);
  real.finish();
}

TEST(Ideogram4Worker, ACancelAtTheFirstStepEndsALongJobCancelled) {
  RealWorker real;
  // The list is built here instead of through RealWorker::job, which waits for the job's final
  // event. Without --width the default of 1024 applies, which makes the job long enough to be
  // cancelled while it runs.
  Args a{"ideogram4", "--prompt", kCaption, "--out", (real.installed.dir / "out/c").string(), "--mode", "quality"};
  EXPECT_EQ(real.worker->cancelAtFirstStep("c", a)["event"], "cancelled");
  real.finish();
}

TEST(Ideogram4Command, ErrorsExitOneWithTheirMessage) {
  test::InstalledIdeogram4 installed;
  auto r = installed.run({"ideogram4", "--prompt", kCaption, "--out", (installed.dir / "o").string(), "--batch", "9"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: --batch 1 to 8\n");
  // The run above is refused for its arguments with the models in place; the next one has valid
  // arguments and fails on this file.
  fs::remove(installed.models / "vae/flux2-vae.safetensors");
  r = installed.run({"ideogram4", "--prompt", kCaption, "--out", (installed.dir / "o").string(), "--width", "256",
                     "--height", "256", "--mode", "turbo"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("flux2-vae.safetensors"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora

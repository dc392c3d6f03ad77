// The Z-Image render end to end on tiny model files: the command in process, its options, the
// worker job in process and through the real worker program.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Fixtures/Model/TinyZImage.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/WorkerProcess.hpp"
#include "velmora/WorkerRig.hpp"
#include "velmora/ZImageFixture.hpp"
#include "velmora/ZImage/ZImageModels.hpp"
#include "velmora/ZImage/ZImageRender.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::count;
using nlohmann::json;
using Args = std::vector<std::string>;

// Renders with miniature Z-Image models and checks the outcome in process through the command, as
// worker jobs in process, through a real worker process and through the installed program.
// ZImageFamily gives the shared RenderSuite its prompt, model setup and entry point, and the tests
// on that fixture take their render, job and args helpers and the models() root from it. Tests
// that need a broken or altered model set copy files into a ScratchDir or use their own
// InstalledZImage, so the fixture's files stay whole for the others. The option checks call parse
// directly and need no models.
struct ZImageFamily {
  static inline const std::string prompt = "a red cube";
  static void prepare(const fs::path& root) {
    fixtures::writeZImageModels(root);
    fixtures::installTokenizerBesideProgram();
  }
  static void run(const Args& args) { ZImageRender::run(args); }
};
using ZImageFiles = test::RenderSuite<ZImageFamily>;

TEST_F(ZImageFiles, TheCommandWritesABatchAndTheNineKeyRecord) {
  fixtures::ScratchDir out;
  const std::string printed = render((out / "a").string(), {"--seed", "7", "--batch", "2"});
  // The call above passes no size and parse defaults to 1024, so the 256 checked here comes from
  // the arguments the suite adds itself.
  for (const char* name : {"a/image_1.png", "a/image_2.png"}) {
    const auto image = core::RGBImage::load((out / name).string());
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
  }
  const json record = json::parse(bytes(out / "a/run.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
  // record was written in. Comparing the whole list makes an added key fail as well as a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"batch", "height", "images", "model", "seconds", "seed", "sigmas", "steps",
                                            "width"}));
  EXPECT_EQ(record["model"], "zimage");
  EXPECT_EQ(record["seed"], 7);
  EXPECT_EQ(record["steps"], 8);
  // Eight steps need nine boundaries, from pure noise at 1 down to 0. The values fit 3t / (1 + 2t)
  // for t = 1 - i/8: at i = 1, t = 0.875 gives 2.625 / 2.75 = 0.954545, and at i = 4, t = 0.5
  // gives 1.5 / 2 = 0.75.
  const std::vector<double> sigmas{1, 0.954545, 0.9, 0.833333, 0.75, 0.642857, 0.5, 0.3, 0};
  // A wrong length must stop the test here, because the loop indexes the record by position. The
  // expected values are rounded to six decimals, an error below 5e-7, which the 1e-6 tolerance
  // covers.
  ASSERT_EQ(record["sigmas"].size(), sigmas.size());
  for (size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(record["sigmas"][i].get<double>(), sigmas[i], 1e-6);
  // Two plain strings in braces make a JSON array here; nlohmann builds an object only when each
  // element is itself a pair starting with a string.
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));

  EXPECT_NE(printed.find("text encoder: "), std::string::npos) << printed;
  // Steps are numbered across the whole batch: 2 images of 8 steps give 16 lines, 8 of them marked
  // as image 1/2.
  EXPECT_EQ(count(printed, "  step "), 16u);
  EXPECT_NE(printed.find("  step 1/16 "), std::string::npos);
  EXPECT_EQ(count(printed, "s (image 1/2)\n"), 8u);
  EXPECT_NE(printed.find("  step 16/16 "), std::string::npos);
  // The command line's count of the stage stands after the last step line.
  EXPECT_NE(printed.find("s (image 2/2)\n  DiT 16/16 steps "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s\nsampled 2 image(s), 8 steps each, in "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s: image_1.png, image_2.png\nzimage: " + (out / "a").string() + " in "), std::string::npos);
  EXPECT_NE(printed.find("\npeak "), std::string::npos);

  // Same seed, same bytes; the batch's images differ from each other.
  const std::string single = render((out / "b").string(), {"--seed", "7"});
  // A batch of one leaves out the image suffix on its step lines.
  EXPECT_EQ(count(single, " (image "), 0u);
  // The first image depends on the seed and not on the batch size: image 1 of a batch of two
  // equals the single render with seed 7. A change to how noise is drawn for a batch must keep
  // this.
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "a/image_2.png"));
  // A float32 decode of the same latent is another decoder, not the same bytes path.
  render((out / "c").string(), {"--seed", "7", "--vae-dtype", "f32"});
  EXPECT_TRUE(fs::exists(out / "c/image_1.png"));
}

std::string zimageParseError(const Args& args) { return test::parseError(ZImageRender::parse, args); }

TEST(ZImageOptions, VAEDtypesUsageAndFamilyMessages) {
  const std::string usage =
      "usage: velmora zimage (--prompt-file <f> | --prompt <text>) --out <dir>\n"
      "                      [--width 1024] [--height 1024] [--seed 0] [--batch 1] [--models <dir>]\n"
      "Width and height: multiples of 16, 256 to 2048.";
  const Args base{"--prompt", "p", "--out", "o"};
  auto with = [&](const Args& more) { return test::joined(base, more); };
  // Each case pairs a command line with its exact message. In the second one both the dtype and
  // the width are bad, which pins the order: the dtype is reported first. Unknown flags and
  // missing values carry the usage text, while values out of range give just their own line.
  const std::vector<std::pair<Args, std::string>> cases{
      {with({"--vae-dtype", "fp16"}), "--vae-dtype bf16|f32|f16"},
      {with({"--vae-dtype", "fp16", "--width", "abc"}), "--vae-dtype bf16|f32|f16"},
      {with({"--mode", "fast"}), "unknown flag --mode\n" + usage},
      {with({"--storage", "int8"}), "unknown flag --storage\n" + usage},
      {{"--out", "o"}, usage},
      {with({"--seed"}), "--seed needs a value\n" + usage},
      {with({"--width", "250"}), "--width must be a multiple of 16 from 256 to 2048, got 250"},
      {with({"--batch", "9"}), "--batch 1 to 8"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(zimageParseError(args), message) << args.back();

  const auto defaults = ZImageRender::parse(base);
  EXPECT_EQ(defaults.vaeDtype, at::kBFloat16);
  EXPECT_EQ(defaults.width, 1024);
  EXPECT_EQ(ZImageRender::parse(with({"--vae-dtype", "f32"})).vaeDtype, at::kFloat);
  EXPECT_EQ(ZImageRender::parse(with({"--vae-dtype", "f16"})).vaeDtype, at::kHalf);
  // Only an empty prompt is missing: white space is a prompt here.
  EXPECT_EQ(ZImageRender::parse({"--prompt", "  ", "--out", "o"}).prompt, "  ");
  fixtures::ScratchDir dir;
  // Binary mode keeps the carriage return as written. The trailing line breaks, here \r\n\n, are
  // cut from a prompt file, but the leading space belongs to the prompt and stays.
  std::ofstream(dir / "p.txt", std::ios::binary) << " spaced\r\n\n";
  EXPECT_EQ(ZImageRender::parse({"--prompt-file", (dir / "p.txt").string(), "--out", "o"}).prompt, " spaced");
}

TEST_F(ZImageFiles, WorkerJobsReuseTheDiTAndBuildASecondDecoderForAnotherDtype) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  auto job = [&](const std::string& id, Args more) {
    return ZImageFiles::job("zimage", (out / id).string(), std::move(more));
  };
  rig.run("a", job("a", {"--batch", "2", "--vae-dtype", "f32"}));
  // Two images of 8 steps make the 16 steps. The text encoder appears as a stage but not among the
  // loaded models, as it is not kept after its stage.
  test::expectJobEvents(rig.captured.events(), {"text encoder", "DiT"}, 16,
                        json::parse(R"([{"model":"Z-Image DiT"},{"model":"Flux1 VAE"}])"));
  // A plain address kept for comparison: if job c still finds the same one, the DiT was not
  // rebuilt in between.
  const auto* first = rig.caches.zimage.transformer->model.get();
  // The decoder's key joins file path and dtype, so the same VAE file asked for in another dtype
  // does not match the cached decoder and is built again.
  EXPECT_EQ(rig.caches.zimage.decoder->key, models() + ZImageRender::kVAE + "|float32");

  // The counter keeps running across jobs, so each check takes the difference around a single job.
  // Job b repeats the dtype of job a and must open no DiT or VAE file.
  int64_t before = core::Checkpoint::openCount();
  rig.run("b", job("b", {"--vae-dtype", "f32"}));
  EXPECT_EQ(core::Checkpoint::openCount() - before, 1);  // the text encoder only
  before = core::Checkpoint::openCount();
  rig.run("c", job("c", {"--vae-dtype", "bf16"}));
  EXPECT_EQ(core::Checkpoint::openCount() - before, 2);  // and the bfloat16 decoder
  EXPECT_EQ(rig.caches.zimage.transformer->model.get(), first);
  EXPECT_EQ(rig.caches.zimage.decoder->key, models() + ZImageRender::kVAE + "|bfloat16");
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");

  // A bad option fails the job; the models stay.
  rig.run("d", {"zimage", "--prompt", "p", "--out", "o", "--vae-dtype", "fp16"});
  EXPECT_EQ(rig.captured.events().back()["event"], "failed");
  EXPECT_EQ(rig.captured.events().back()["error"], "--vae-dtype bf16|f32|f16");
  EXPECT_TRUE(rig.caches.zimage.transformer && rig.caches.zimage.decoder);
}

TEST_F(ZImageFiles, AMissingDiTFailsItsStageNamingThePathAndLeavesTheSlotEmpty) {
  fixtures::ScratchDir out;
  fs::create_directories(out / "models/text_encoders");
  // The model constants start with a slash and are appended as text. Joining them with the path
  // operator would drop the folder on the left, since an absolute right side replaces it.
  fs::copy_file(models() + ZImageRender::kTextEncoder, (out / "models").string() + ZImageRender::kTextEncoder);
  ZImageModels cache;
  auto options = ZImageRender::parse(args((out / "o").string(), {}));
  options.models = (out / "models").string();
  const auto failed = test::failedRender([&](const auto& onProgress) { ZImageRender::render(options, cache, onProgress); });
  EXPECT_NE(failed.message.find("zit/z_image_turbo_bf16.safetensors"), std::string::npos) << failed.message;
  // The DiT is listed although its file is absent, so a stage is announced before its model is
  // loaded. That lets a failure be tied to the stage it happened in.
  EXPECT_EQ(failed.stages, (std::vector<std::string>{"text encoder", "DiT"}));
  EXPECT_FALSE(cache.transformer);
}

// An output folder nothing can be written into is refused before any stage, naming it and why.
TEST_F(ZImageFiles, AReadOnlyOutputFolderIsRefusedBeforeAnyStage) {
  fixtures::ScratchDir out;
  fixtures::ReadOnlyFolder locked(out / "locked");
  ZImageModels cache;
  const auto options = ZImageRender::parse(args((out / "locked").string(), {}));
  const auto failed = test::failedRender([&](const auto& onProgress) { ZImageRender::render(options, cache, onProgress); });
  EXPECT_EQ(failed.message, "cannot write into " + (out / "locked").string() + ": Permission denied");
  // Nothing printed, no stage and an empty slot together show that the folder is tried before any
  // model work. The folder must also stay empty, so the trial leaves no file behind.
  EXPECT_EQ(failed.printed, "");
  EXPECT_TRUE(failed.stages.empty());
  EXPECT_FALSE(cache.transformer);
  EXPECT_TRUE(fs::is_empty(out / "locked"));
}

// An encoder whose states are narrower than the DiT reads is named with the DiT before any
// stage starts, instead of failing inside the DiT's first norm.
TEST_F(ZImageFiles, AnEncoderOfAnotherWidthThanTheDiTFailsNamingBothBeforeAnyStage) {
  fixtures::ScratchDir out;
  const std::string root = (out / "models").string();
  fs::create_directories(out / "models/text_encoders");
  fs::create_directories(out / "models/diffusion_models/zit");
  fs::copy_file(models() + ZImageRender::kTextEncoder, root + ZImageRender::kTextEncoder);
  fixtures::TinyZImageDiT wide;
  // The copied encoder writes states 16 wide, so 32 makes the two files disagree while each is
  // valid by itself.
  wide.textWidth = 32;
  wide.write(root + ZImageRender::kDiT);
  ZImageModels cache;
  auto options = ZImageRender::parse(args((out / "o").string(), {}));
  options.models = root;
  const auto failed = test::failedRender([&](const auto& onProgress) { ZImageRender::render(options, cache, onProgress); });
  EXPECT_EQ(failed.printed, "");
  EXPECT_EQ(failed.message, "the text encoder " + root + ZImageRender::kTextEncoder + " writes states 16 wide; the DiT " +
                                root + ZImageRender::kDiT + " reads 32");
  EXPECT_TRUE(failed.stages.empty());
}

// The installed program as a worker on a machine whose nvidia-smi reports an 80 GB GPU: the
// budget is the GPU's and the available-memory test is off, so this small machine's free memory
// never drops the DiT for the text encoder's 10 GB headroom.
struct RealZImageWorker {
  // Declared before the worker, so it is destroyed after it: the installed folder outlives the
  // process that runs from it.
  test::InstalledZImage installed;
  // Optional because the process can start only once the constructor has written the fake
  // nvidia-smi and built the environment.
  std::optional<test::ReadyWorker> worker;
  RealZImageWorker() {
    const fs::path bin = installed.dir / "fakebin";
    fs::create_directories(bin);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run. It prints the same number whatever arguments it gets, memory
    // in MiB: 81559 / 1024 is about 79.6 GiB.
    std::ofstream(bin / "nvidia-smi") << "#!/bin/sh\necho 81559\n";
    fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
    auto environment = installed.environment();
    // The fake folder comes first, so its nvidia-smi wins over one installed in /usr/bin.
    environment["PATH"] = bin.string() + ":/usr/bin:/bin";
    worker.emplace(Args{installed.program.string(), "worker", "--floor-gb", "0"}, environment);
    EXPECT_EQ(worker->ready["event"], "ready");
    // A worker that reports separate GPU memory has taken the fake GPU's figures; the jobs below
    // rely on that.
    EXPECT_EQ(worker->ready["unified"], false);
  }
  json job(const std::string& id, Args more) {
    Args a{"zimage", "--prompt", "a red cube", "--out", (installed.dir / "out" / id).string()};
    a.insert(a.end(), more.begin(), more.end());
    return worker->job(id, a);
  }
  void finish() { EXPECT_TRUE(worker->finish()); }
};

TEST(ZImageWorker, ASecondJobNeedsNoDiTOrVAEFileAndACancelEndsCancelled) {
  RealZImageWorker real;
  const Args small{"--width", "256", "--height", "256"};
  const json first = real.job("a", small);
  EXPECT_EQ(first["event"], "finished") << first.dump();
  EXPECT_EQ(first["memory"]["loaded"], json::parse(R"([{"model":"Z-Image DiT"},{"model":"Flux1 VAE"}])"));
  // With the DiT and VAE files moved away, the second job can finish only on the models the worker
  // still holds. The text encoder's file stays, as it is opened anew for each job.
  fs::rename(real.installed.models / "diffusion_models/zit", real.installed.dir / "moved-dit");
  fs::rename(real.installed.models / "vae/ae.safetensors", real.installed.dir / "moved-ae.safetensors");
  const json second = real.job("b", small);
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_TRUE(fs::exists(real.installed.dir / "out/b/image_1.png"));

  // 64 steps of 2048 x 2048 images: the cancel lands long before the last.
  Args big{"zimage", "--prompt", "a red cube", "--out", (real.installed.dir / "out/c").string(), "--width", "2048",
           "--height", "2048", "--batch", "8"};
  EXPECT_EQ(real.worker->cancelAtFirstStep("c", big)["event"], "cancelled");
  // Checks that the worker still ends properly after a cancelled job.
  real.finish();
}

TEST(ZImageCommand, ErrorsExitOneWithTheirMessage) {
  test::InstalledZImage installed;
  const Args base{"zimage", "--prompt", "a red cube", "--out", (installed.dir / "o").string(), "--width", "256",
                  "--height", "256"};
  auto r = installed.run({"zimage", "--prompt", "p", "--out", "o", "--vae-dtype", "x"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: --vae-dtype bf16|f32|f16\n");
  fs::remove(installed.models / "vae/ae.safetensors");
  r = installed.run(base);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("ae.safetensors"), std::string::npos) << r.err;
  // The VAE file is still missing, yet the error must now name merges.txt: the tokenizer is read
  // before the missing VAE can end the run.
  fs::remove(installed.resources / "qwen25_tokenizer/merges.txt");
  r = installed.run(base);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find((installed.resources / "qwen25_tokenizer/merges.txt").string()), std::string::npos) << r.err;
}

// The issue a fresh clone met: the build's own program, with no flag, finds the tokenizer folder
// setup wrote into the source tree (the published tokenizer gives this prompt 11 ids).
TEST(ZImageCommand, RendersFromTheBuildTreeWithTheShippedTokenizer) {
  const fs::path shipped = fs::path(VELMORA_SOURCE_DIR) / "Resources/qwen25_tokenizer";
  // The tokenizer folder is written by a setup script, so a tree without it skips the test instead
  // of failing it.
  if (!fs::exists(shipped)) {
    GTEST_SKIP() << shipped.string() << " is absent: bash scripts/setup.sh writes it";
  }
  // Supplies the tiny models and the environment, while the program started below is the one in
  // the build tree.
  test::InstalledZImage installed;
  support::SpawnOptions options;
  options.setEnvironment = installed.environment();
  const auto r = test::runProgram(test::builtProgram(),
                                  {"zimage", "--prompt", "a red cube", "--out", (installed.dir / "o").string(),
                                   "--width", "256", "--height", "256"},
                                  300, options);
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The token count tells which tokenizer was found: finishing the render alone would not show
  // that it was the shipped one.
  EXPECT_NE(r.out.find("text encoder: 11 tokens"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(installed.dir / "o/image_1.png"));
}

}  // namespace
}  // namespace velmora

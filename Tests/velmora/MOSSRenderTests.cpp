// The MOSS Image render end to end on tiny model files: options and their errors, the DiT path
// rule, the step-noise source, the command in process, worker jobs in process and through the
// real worker program.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/MOSSFixture.hpp"
#include "velmora/MOSSImage/MOSSModels.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/WorkerProcess.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::count;
using nlohmann::json;
using Args = std::vector<std::string>;

// Gives the error text, or "parsed" when the options are accepted, so a case that wrongly passes
// shows up as an unequal string. Exceptions of other types are not caught and fail the test.
std::string mossParseError(const Args& args) {
  try {
    MOSSRender::parse(args);
  } catch (const SmokeError& e) {
    return e.what();
  }
  return "parsed";
}

// Several cases hold two faults at once, and the message expected is that of the fault checked
// first. Reordering the checks in parse breaks them even if each check still works.
TEST(MOSSRender, OptionErrorsInTheirOrder) {
  const std::string usage = MOSSRender::usage;
  const Args ok{"--prompt", "a cat", "--out", "o"};
  // Extends a valid argument list, so the added flags are the only possible cause of the error.
  auto with = [&](const Args& more) { return test::joined(ok, more); };
  // A blank prompt wins over a bad checkpoint, the checkpoint over the mode, the mode over the
  // width, and the width over the height. 1000 is refused because 62 × 16 = 992 leaves 8 over. The
  // storage case has no --out, yet the storage error comes first. "Fast" fails because mode names
  // are case-sensitive.
  const std::vector<std::pair<Args, std::string>> cases{
      {{"--prompt", "   ", "--out", "o"}, usage},
      {{"--prompt", " \n\t", "--out", "o", "--checkpoint", "x"}, usage},
      {with({"--checkpoint", "large", "--mode", "slow"}), "--checkpoint base|sft"},
      {with({"--mode", "Fast", "--width", "1000"}), "--mode quality|fast"},
      {with({"--width", "1000", "--height", "7"}), "--width must be a multiple of 16 from 256 to 2048, got 1000"},
      {with({"--batch", "9"}), "--batch 1 to 8"},
      {{"--storage", "fp8", "--prompt", "a"}, "unknown storage fp8"},
      {with({"--vae-dtype", "f32"}), "unknown flag --vae-dtype\n" + usage},
      {with({"--seed"}), "--seed needs a value\n" + usage},
      {with({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(mossParseError(args), message) << args.back();
  // The layout is fixed too: four line breaks, and a continuation line indented by 26 spaces.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 4);
  EXPECT_NE(usage.find("\n" + std::string(26, ' ') + "[--negative <text>]"), std::string::npos);
}

TEST(MOSSRender, DefaultsAndAPromptFileKeptWhole) {
  fixtures::ScratchDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before parse reads it.
  std::ofstream(dir / "p.txt", std::ios::binary) << "  a cat\n";
  const auto o = MOSSRender::parse({"--prompt-file", (dir / "p.txt").string(), "--out", "o", "--storage", "w8a8"});
  // Neither the leading spaces nor the final newline is trimmed; they would change what the
  // tokenizer sees.
  EXPECT_EQ(o.prompt, "  a cat\n");
  EXPECT_EQ(o.mode, "quality");
  EXPECT_EQ(o.checkpoint, "base");
  EXPECT_EQ(o.negative, "worst quality, bad anatomy, watermark, jpeg artifact");
  EXPECT_EQ(o.width, 1024);
  EXPECT_EQ(o.storage, core::Int8Storage::w8a8);
  // The VAE path is built from the models folder, so it follows whatever folder the options hold.
  EXPECT_EQ(o.vae(), o.models + "/vae/flux2-vae_small.safetensors");
}

TEST(MOSSRender, TheDiTPathPrefersTheMossFolderThenTheFlatOne) {
  fixtures::ScratchDir dir;
  MOSSRender::Options o;
  o.models = (dir / "m").string();
  o.checkpoint = "sft";
  const std::string name = "moss_image_sft_int8_convrot.safetensors";
  const std::string nested = o.models + "/diffusion_models/moss/" + name;
  const std::string flat = o.models + "/diffusion_models/" + name;
  EXPECT_EQ(o.unet(), nested);  // neither exists
  // This makes the flat folder as well, since it is the parent of the nested one; the writes below
  // need both to exist.
  fs::create_directories(dir / "m/diffusion_models/moss");
  std::ofstream(flat) << "x";
  EXPECT_EQ(o.unet(), flat);
  std::ofstream(nested) << "x";
  // Both files exist now, and the nested one wins.
  EXPECT_EQ(o.unet(), nested);
  // The override wins over both files that exist and is returned as it stands.
  o.unetOverride = "/elsewhere/dit.safetensors";
  EXPECT_EQ(o.unet(), "/elsewhere/dit.safetensors");
}

// The expected values come from a second generator with the same seed, drawn in the order the
// source must follow. The requests are made out of order on purpose.
TEST(MOSSRender, StepNoiseRowsAreTheGeneratorsDrawsInStepOrder) {
  // One image's noise is 128 × 2 × 2 = 512 values, and one row for a batch of two is 1024.
  const int64_t count = 128 * 2 * 2;
  MOSSRender::StepNoise source(41, 2, {128, 2, 2});
  // Step noise uses the render seed plus one: 41 becomes 42.
  core::TorchGenerator generator(42);
  // One draw covers a step for the whole batch. The order of these two declarations matters,
  // because the generator moves on with each call.
  const std::vector<float> first = generator.randn(2 * count), second = generator.randn(2 * count);
  // The tensor is a view of the vector's memory, not a copy, so the vectors must outlive it. Item
  // 1 starts 512 values in.
  auto run = [&](const std::vector<float>& v, int64_t item) {
    return at::from_blob(const_cast<float*>(v.data()) + item * count, {128, 2, 2}, at::kFloat);
  };
  // Asking for step 1 first still makes row 0 the first draw.
  EXPECT_TRUE(at::equal(source(1, 0), run(second, 0)));
  // Two rows exist after a single request, which shows that row 0 was drawn on the way to row 1.
  EXPECT_EQ(source.rows(), 2);
  EXPECT_TRUE(at::equal(source(0, 0), run(first, 0)));
  EXPECT_TRUE(at::equal(source(0, 1), run(first, 1)));  // image 2 reuses the row
  EXPECT_TRUE(at::equal(source(1, 1), run(second, 1)));
  // The count has not moved: serving the second image drew nothing new.
  EXPECT_EQ(source.rows(), 2);
  // Both images have already taken row 0, so a repeated request throws instead of returning other
  // noise.
  EXPECT_THROW(source(0, 0), std::logic_error);
  // Items count from zero, so 2 lies outside a batch of two.
  EXPECT_THROW(source(0, 2), std::logic_error);
  EXPECT_THROW(source(-1, 0), std::logic_error);

  // The largest seed wraps to 0.
  MOSSRender::StepNoise wrapped(18446744073709551615ull, 1, {128, 2, 2});
  core::TorchGenerator zero(0);
  const std::vector<float> z = zero.randn(count);
  EXPECT_TRUE(at::equal(wrapped(0, 0), run(z, 0)));
}

// The family's part of the shared render suite: the prompt, the files to prepare and the command
// to run.
struct MOSSFamily {
  static inline const std::string prompt = "a red cube";
  static void prepare(const fs::path& root) {
    // With one thread, repeated renders give the same bits, which the byte comparisons of images
    // below depend on.
    test::singleThreaded();
    fixtures::writeMOSSModels(root);
    fixtures::installQwen35TokenizerBesideProgram();
  }
  static void run(const Args& args) { MOSSRender::run(args); }
};
using MOSSFiles = test::RenderSuite<MOSSFamily>;

TEST_F(MOSSFiles, FastModeWritesTwoImagesAndTheFifteenKeyRecord) {
  fixtures::ScratchDir out;
  // No size is passed here, so the 256 × 256 checked below comes from the arguments the suite
  // adds.
  const std::string printed = render((out / "a").string(), {"--seed", "7", "--batch", "2", "--mode", "fast"});
  for (const char* name : {"a/image_1.png", "a/image_2.png"}) {
    const auto image = core::RGBImage::load((out / name).string());
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
  }
  const json record = json::parse(bytes(out / "a/run.json"));
  // The count catches a key that was added, and the loop below catches one that was renamed or
  // lost.
  EXPECT_EQ(record.size(), 15u);
  for (const char* key : {"model", "checkpoint", "mode", "width", "height", "seed", "batch", "steps", "sampler",
                          "scheduler", "cfg", "sigmas", "storage", "images", "seconds"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(record["model"], "moss-image");
  EXPECT_EQ(record["checkpoint"], "base");
  EXPECT_EQ(record["mode"], "fast");
  EXPECT_EQ(record["sampler"], "er_sde");
  EXPECT_EQ(record["scheduler"], "simple");
  EXPECT_EQ(record["cfg"], 2.75);
  EXPECT_EQ(record["storage"], "int8");
  EXPECT_EQ(record["steps"], 28);
  // 28 steps have 29 sigmas. This is an ASSERT because the next line reads the first element.
  ASSERT_EQ(record["sigmas"].size(), 29u);
  EXPECT_EQ(record["sigmas"][0].get<double>(), 1.0);
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));

  EXPECT_NE(printed.find("text encoder: "), std::string::npos);
  EXPECT_NE(printed.find(" + "), std::string::npos);
  // The step counter runs on across the batch: 2 images × 28 steps = 56, not 28 twice.
  EXPECT_EQ(count(printed, "  step "), 56u);
  EXPECT_NE(printed.find("  step 56/56 "), std::string::npos);
  // The command line's count of the stage stands after the last step line.
  EXPECT_NE(printed.find("s (image 2/2)\n  DiT 56/56 steps "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s\nsampled 2 image(s), 28 steps each, in "), std::string::npos) << printed;
  EXPECT_NE(printed.find("s: image_1.png, image_2.png\nmoss-image: " + (out / "a").string() + " in "),
            std::string::npos);

  // The same seed in another folder must give the same bytes for both images, while the two images
  // of one batch must differ.
  render((out / "b").string(), {"--seed", "7", "--batch", "2", "--mode", "fast"});
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_EQ(bytes(out / "a/image_2.png"), bytes(out / "b/image_2.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "a/image_2.png"));
}

TEST_F(MOSSFiles, QualityIsTheDefaultAndTheUnetOverrideKeepsTheCheckpointText) {
  fixtures::ScratchDir out;
  // The options name sft but the weights are the base file. The record must repeat the checkpoint
  // option and not derive it from the file name.
  render((out / "q").string(),
         {"--checkpoint", "sft", "--unet", models() + "/diffusion_models/moss/moss_image_base_int8_convrot.safetensors",
          "--storage", "w8a8"});
  const json record = json::parse(bytes(out / "q/run.json"));
  EXPECT_EQ(record["mode"], "quality");
  EXPECT_EQ(record["checkpoint"], "sft");
  EXPECT_EQ(record["sampler"], "euler");
  EXPECT_EQ(record["scheduler"], "sgm_uniform");
  EXPECT_EQ(record["cfg"], 3.0);
  EXPECT_EQ(record["steps"], 50);
  EXPECT_EQ(record["storage"], "w8a8");
  EXPECT_TRUE(fs::exists(out / "q/image_1.png"));
}

TEST_F(MOSSFiles, AMissingDiTFailsStageDiTAndLeavesTheSlotEmpty) {
  fixtures::ScratchDir out;
  MOSSModels cache;
  auto options = MOSSRender::parse(args((out / "o").string(), {"--mode", "fast", "--checkpoint", "sft"}));
  // The override points at a file that does not exist, so the failure comes from the load and not
  // from parsing the options.
  options.unetOverride = (out / "absent.safetensors").string();
  const auto failed = test::failedRender([&](const auto& onProgress) { MOSSRender::render(options, cache, onProgress); });
  EXPECT_NE(failed.message.find("absent.safetensors"), std::string::npos) << failed.message;
  // The DiT stage is announced before its file is opened, so it is the last stage listed when the
  // load fails.
  EXPECT_EQ(failed.stages, (std::vector<std::string>{"text encoder", "DiT"}));
  // An empty slot makes the next job load afresh instead of finding a half-made entry.
  EXPECT_FALSE(cache.loadedDiT);
}

TEST_F(MOSSFiles, WorkerJobsReportTheirStagesAndASecondJobOpensOnlyTheTextEncoder) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  // Jobs differ only in their output folder, so their images can be compared byte for byte.
  auto job = [&](const std::string& folder) {
    return MOSSFiles::job("moss-image", (out / folder).string(), {"--mode", "fast", "--seed", "3"});
  };
  // A decoder with a null model is enough to make the Z-Image cache count as holding something,
  // which the MOSS job must then unload.
  rig.caches.zimage.decoder = ZImageModels::Decoder{"vae", nullptr};
  const std::string printed = rig.run("a", job("a"));
  EXPECT_NE(printed.find("  memory: unloading Z-Image's models for MOSS Image\n"), std::string::npos) << printed;
  EXPECT_FALSE(rig.caches.zimage.holdsModels());
  // The list of models held after the job names the DiT and the VAE but not the text encoder,
  // which is why the second job has to open that one again.
  test::expectJobEvents(rig.captured.events(), {"text encoder", "DiT"}, 28,
                        json::parse(R"json([{"model":"MOSS Image DiT"},{"model":"Flux2 VAE (small)"}])json"));

  // The counter keeps running from earlier work, so only the difference across the job is
  // meaningful.
  const int64_t before = core::Checkpoint::openCount();
  rig.run("b", job("b"));
  EXPECT_EQ(core::Checkpoint::openCount() - before, 1);  // the text encoder only
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));

  // Another storage is another DiT: the slot's key names both.
  const std::string path = models() + "/diffusion_models/moss/moss_image_base_int8_convrot.safetensors";
  const int64_t again = core::Checkpoint::openCount();
  // Same path, other storage: the DiT held from the jobs does not match, so the file is opened
  // once more.
  rig.caches.moss.dit(path, core::Int8Storage::w8a8);
  EXPECT_EQ(core::Checkpoint::openCount() - again, 1);
  EXPECT_EQ(rig.caches.moss.loadedDiT->key, path + "|w8a8");
  EXPECT_EQ(rig.caches.moss.loadedDiT->bytes, static_cast<int64_t>(fs::file_size(path)));

  // The job fails on its options. Its error reaches the last event, and the models already held
  // must survive it.
  rig.run("d", {"moss-image", "--prompt", "a", "--out", "o", "--mode", "slow"});
  EXPECT_EQ(rig.captured.events().back()["event"], "failed");
  EXPECT_EQ(rig.captured.events().back()["error"], "--mode quality|fast");
  EXPECT_TRUE(rig.caches.moss.loadedDiT && rig.caches.moss.decoder);
}

// The need is the encoder file's size plus 2 GB, and the room is the budget less the DiT's
// recorded bytes. The cases sit on either side of the exact limit.
TEST(MOSSModels, MakeRoomWeighsTheStoredBytesWithTwoGigabytesOfHeadroom) {
  fixtures::ScratchDir dir;
  const std::string encoder = (dir / "te.safetensors").string();
  {
    std::ofstream file(encoder, std::ios::binary);
    // Writing one byte at the last position gives a file of exactly 14 GB without writing the
    // rest. The inner block closes it before its size is read.
    file.seekp(14'000'000'000 - 1);
    file.put('\0');
  }
  std::vector<std::string> lines;
  MOSSModels moss;
  moss.log = [&](const std::string& line) { lines.push_back(line); };
  // The model pointer is null because only the recorded 25 GB enters the sum.
  moss.loadedDiT = MOSSModels::DiT{"dit|int8", 25'000'000'000, nullptr};
  moss.makeRoom(encoder);  // no budget
  EXPECT_TRUE(moss.loadedDiT);
  moss.configure(true, 41'000'000'000, 8'000'000'000, false);  // 16 free = 14 + 2: fits
  moss.makeRoom(encoder);
  EXPECT_TRUE(moss.loadedDiT);
  // One GB less budget leaves 40 - 25 = 15 GB against a need of 16, so the DiT is dropped.
  moss.configure(true, 40'000'000'000, 8'000'000'000, false);
  moss.makeRoom(encoder);
  EXPECT_FALSE(moss.loadedDiT);
  // Three calls gave one line, so the two that kept the DiT printed nothing.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "  memory: the text encoder needs 16.0 GB, 15.0 GB free: unloading the DiT"});
  EXPECT_EQ(moss.describe()["loaded"], json::array());
}

// The installed files are declared before the worker, so they are destroyed after it: the worker
// process must not lose its files while it runs.
struct RealMOSSWorker {
  test::InstalledMOSS installed;
  std::optional<test::ReadyWorker> worker;
  RealMOSSWorker() {
    worker.emplace(Args{installed.program.string(), "worker", "--floor-gb", "0"}, installed.environment());
    EXPECT_EQ(worker->ready["event"], "ready");
  }
  // The id also names the output folder, so jobs on one worker do not overwrite each other's
  // images.
  Args job(const std::string& id, Args more) const {
    Args a{"moss-image", "--prompt", "a red cube", "--out", (installed.dir / "out" / id).string(), "--width", "256",
           "--height", "256"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  json run(const std::string& id, Args more) {
    return worker->job(id, job(id, std::move(more)));
  }
  void finish() { EXPECT_TRUE(worker->finish()); }
};

TEST(MOSSWorker, ASecondJobNeedsNoDiTOrVAEFile) {
  RealMOSSWorker real;
  EXPECT_EQ(real.run("a", {"--mode", "fast"})["event"], "finished");
  // With both folders moved away, the second job can finish only with the DiT and VAE kept in
  // memory. The text encoder's folder stays, since each job opens that file again.
  fs::rename(real.installed.models / "diffusion_models", real.installed.dir / "moved-dits");
  fs::rename(real.installed.models / "vae", real.installed.dir / "moved-vae");
  const json second = real.run("b", {"--mode", "fast"});
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_EQ(second["memory"]["loaded"], json::parse(R"json([{"model":"MOSS Image DiT"},{"model":"Flux2 VAE (small)"}])json"));
  EXPECT_TRUE(fs::exists(real.installed.dir / "out/b/image_1.png"));
  real.finish();
}

TEST(MOSSWorker, ACancelAtTheFirstStepEndsTheJobCancelled) {
  RealMOSSWorker real;
  // No mode is given, so the job runs in quality mode with 50 steps, which leaves plenty of work
  // to cancel after the first.
  EXPECT_EQ(real.worker->cancelAtFirstStep("c", real.job("c", {}))["event"], "cancelled");
  // A cancelled job must leave the worker able to shut down normally.
  real.finish();
}

TEST(MOSSCommand, ErrorsExitOneWithTheirMessage) {
  test::InstalledMOSS installed;
  auto r = installed.run({"moss-image", "--prompt", "  ", "--out", (installed.dir / "o").string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: " + std::string(MOSSRender::usage) + "\n");
  // Removed from this test's own installation and not put back, so the last case below runs
  // without it as well.
  fs::remove(installed.models / "text_encoders/qwen3.5_9b_int8_convrot.safetensors");
  r = installed.run({"moss-image", "--prompt", "a", "--out", (installed.dir / "o").string(), "--width", "256",
                     "--height", "256", "--mode", "fast"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("qwen3.5_9b_int8_convrot.safetensors"), std::string::npos) << r.err;
  // No qwen35_tokenizer folder where the program looks: the error names it and what it holds.
  if (!fs::exists(fs::path(VELMORA_SOURCE_DIR) / "Resources/qwen35_tokenizer")) {
    // The text encoder file is still missing at this point, so getting the tokenizer error shows
    // that the tokenizer folder is looked for first.
    fs::remove_all(installed.resources / "qwen35_tokenizer");
    r = installed.run({"moss-image", "--prompt", "a", "--out", (installed.dir / "o").string(), "--width", "256",
                       "--height", "256", "--mode", "fast"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "error: tokenizer: " + (installed.resources / "qwen35_tokenizer").string() +
                         ": no such folder; a tokenizer folder holds vocab.json, merges.txt and tokenizer_config.json, "
                         "from the text encoder's published model repository\n");
  }
}

}  // namespace
}  // namespace velmora

// The Krea 2 render end to end on tiny model files: the command through the installed program
// and in process, its options, the worker job in process and through the real worker program.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Krea2Fixture.hpp"
#include "velmora/Krea2/Krea2Models.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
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

std::string krea2ParseError(const Args& args) { return test::parseError(Krea2Render::parse, args); }

// Each expected message is compared whole, so any change to an error text or to the usage text
// shows up here.
TEST(Krea2Options, StorageAndVAEDtypeAcceptOnlyTheirTwoNames) {
  const Args ok{"--prompt", "p", "--out", "o"};
  auto with = [&](const Args& more) { return test::joined(ok, more); };
  const std::string usage = Krea2Render::usage;
  // Some cases are incomplete on purpose to fix which error wins. {"--storage", "fp8", "--prompt",
  // "p"} lacks --out but must report the storage name, and "--vae-dtype f16 --width x" must report
  // the dtype before the unreadable width. The usage text alone is the answer only when nothing
  // else is wrong and a required option is missing.
  const std::vector<std::pair<Args, std::string>> cases{
      {with({"--storage", "packed"}), "--storage int8|w8a8"},
      {with({"--storage", "resident"}), "--storage int8|w8a8"},
      {{"--storage", "fp8", "--prompt", "p"}, "--storage int8|w8a8"},
      {with({"--vae-dtype", "f16"}), "--vae-dtype bf16|f32"},
      {{"--vae-dtype", "f16", "--width", "x"}, "--vae-dtype bf16|f32"},
      {with({"--width", "1000"}), "--width must be a multiple of 16 from 256 to 2048, got 1000"},
      {with({"--batch", "9"}), "--batch 1 to 8"},
      {with({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {with({"--mode", "turbo"}), "unknown flag --mode\n" + usage},
      {{"--out", "o"}, usage},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(krea2ParseError(args), message) << ::testing::PrintToString(args);

  const auto defaults = Krea2Render::parse(ok);
  EXPECT_EQ(defaults.storage, core::Int8Storage::int8);
  EXPECT_EQ(defaults.vaeDtype, at::kBFloat16);
  EXPECT_EQ(defaults.width, 1024);
  const auto chosen = Krea2Render::parse(with({"--storage", "w8a8", "--vae-dtype", "f32"}));
  EXPECT_EQ(chosen.storage, core::Int8Storage::w8a8);
  EXPECT_EQ(chosen.vaeDtype, at::kFloat);
  // Counts the wrapped lines of the usage text that begin with an option in brackets.
  EXPECT_EQ(count(usage, "\n                     ["), 2u);
}

TEST(Krea2Command, WritesTwoImagesAndTheTenKeyRecord) {
  test::InstalledKrea2 installed;
  // The stream is a temporary, so it is closed and its text written out at the end of this
  // statement, before the program reads the file.
  std::ofstream(installed.dir / "p.txt") << "a red fox\n";
  const fs::path out = installed.dir / "out";
  const auto r = installed.run({"krea2", "--prompt-file", (installed.dir / "p.txt").string(), "--out", out.string(),
                                "--models", installed.models.string(), "--width", "256", "--height", "256", "--seed",
                                "7", "--batch", "2"});
  // Stops the test here on a failure, because everything below reads files that only a finished
  // run leaves behind.
  ASSERT_EQ(r.status.code, 0) << r.err;
  for (const char* name : {"image_1.png", "image_2.png"}) {
    const auto image = core::RGBImage::load((out / name).string());
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 256);
  }
  // Both images come from one seed and one prompt, so equal bytes would mean that the images of a
  // batch share their noise.
  EXPECT_NE(bytes(out / "image_1.png"), bytes(out / "image_2.png"));
  const json record = json::parse(bytes(out / "run.json"));
  // The count together with the ten lookups below proves that the record has exactly these keys:
  // one that is added, lost or renamed fails.
  EXPECT_EQ(record.size(), 10u);
  for (const char* key : {"model", "width", "height", "seed", "batch", "steps", "sigmas", "images", "storage",
                          "seconds"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(record["model"], "krea2");
  EXPECT_EQ(record["storage"], "int8");
  EXPECT_EQ(record["steps"], 8);
  EXPECT_EQ(record["seed"], 7);
  EXPECT_EQ(record["batch"], 2);
  // Eight steps need nine sigmas, the last being 0. The values are written with seven decimals,
  // hence the tolerance of 1e-6.
  const std::vector<double> sigmas{1, 0.9567237, 0.9045308, 0.8403488, 0.7595109, 0.6545668, 0.5128441, 0.3109011, 0};
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(record["sigmas"].size(), sigmas.size());
  for (size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(record["sigmas"][i].get<double>(), sigmas[i], 1e-6);
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));

  // "a red fox" is the user turn's text: the kept tokens are the prompt's and the five closing ones.
  const size_t at = r.out.find("text encoder: ");
  // The position is added to a character pointer below, so npos must not get that far.
  ASSERT_NE(at, std::string::npos) << r.out;
  int tokens = 0, kept = 0;
  // sscanf returns the number of values it filled, so 2 means that both counts were read.
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "text encoder: %d tokens (%d kept) in ", &tokens, &kept), 2);
  EXPECT_GT(tokens, kept);
  // Steps are counted over the whole batch: 2 images of 8 steps give 16 lines, numbered through to
  // 16/16.
  EXPECT_EQ(count(r.out, "  step "), 16u);
  EXPECT_NE(r.out.find("  step 16/16 "), std::string::npos);
  EXPECT_NE(r.out.find("\nkrea2: " + out.string() + " in "), std::string::npos);
}

// Tells the shared render suite what is particular to Krea 2: the prompt, the files to write
// before the tests and the entry point, which is called in this process and not through the
// installed program.
struct Krea2Family {
  static inline const std::string prompt = "a red fox";
  static void prepare(const fs::path& root) {
    fixtures::writeKrea2Models(root);
    fixtures::installTokenizerBesideProgram();
  }
  static void run(const Args& args) { Krea2Render::run(args); }
};
using Krea2Files = test::RenderSuite<Krea2Family>;

// Runs a and b differ in nothing but their folder and must match byte for byte, while c changes
// only the seed and must not. The w8a8 and float32 run is not compared with them; its record and
// image size are checked.
TEST_F(Krea2Files, SeedsStoragesAndVAEDtypes) {
  fixtures::ScratchDir out;
  render((out / "a").string(), {"--seed", "7"});
  render((out / "b").string(), {"--seed", "7"});
  render((out / "c").string(), {"--seed", "8"});
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "c/image_1.png"));
  render((out / "w").string(), {"--seed", "7", "--storage", "w8a8", "--vae-dtype", "f32"});
  EXPECT_EQ(json::parse(bytes(out / "w/run.json"))["storage"], "w8a8");
  EXPECT_EQ(core::RGBImage::load((out / "w/image_1.png").string()).width, 256);
}

TEST_F(Krea2Files, BadModelFilesFailWithTheirErrors) {
  // One way to break a model folder: spoil changes the files in place, and message is a part of
  // the error that must come out.
  struct Case {
    const char* what;
    std::function<void(const fs::path& models)> spoil;
    const char* message;
  };
  // The file constants are appended to the folder as plain text and not joined with the path
  // operator, so they have to bring their own separator.
  const std::vector<Case> cases{
      {"a missing DiT", [](const fs::path& m) { fs::remove(m.string() + Krea2Render::kDiT); },
       "krea2_turbo_int8_convrot.safetensors"},
      {"a corrupt VAE", [](const fs::path& m) { std::ofstream(m.string() + Krea2Render::kVAE) << "not a file"; },
       "qwen_image_vae.safetensors"},
      {"an fp8 weight without its record",
       [](const fs::path& m) {
         // Copies each tensor with its data and dtype but without its quantization config. The
         // bytes are still uint8, yet nothing says which 8-bit format they hold, so loading must
         // fail and name the first such layer.
         fixtures::TinyCheckpoint text = fixtures::tinyKrea2TextEncoder();
         fixtures::TinyCheckpoint bare;
         for (const auto& [name, stored] : text.tensors()) bare.add(name, stored.array, stored.dtype);
         bare.write(m.string() + Krea2Render::kTextEncoder);
       },
       "model.layers.0.self_attn.q_proj: uint8 weight without a float8_e4m3fn or nvfp4 config"},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir out;
    // Each case gets its own files and an empty cache. Damage from one case cannot reach the next,
    // and a model loaded earlier cannot hide a file that is now broken.
    fixtures::writeKrea2Models(out / "models");
    c.spoil(out / "models");
    Krea2Models cache;
    auto options = Krea2Render::parse(args((out / "o").string(), {}));
    // The options are parsed with the suite's usual arguments and only then pointed at the spoiled
    // folder.
    options.models = (out / "models").string();
    const auto failed = test::failedRender([&](const auto& onProgress) { Krea2Render::render(options, cache, onProgress); });
    EXPECT_NE(failed.message.find(c.message), std::string::npos) << c.what << ": " << failed.message;
  }
}

// Three jobs share one rig and its caches. Counting opened checkpoints shows which models each job
// loads again: b changes nothing about them, c changes the DiT's storage.
TEST_F(Krea2Files, WorkerJobsKeepTheirModelsAndReloadTheDiTForAnotherStorage) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  auto job = [&](const std::string& name, Args more) {
    return Krea2Files::job("krea2", (out / name).string(), std::move(more));
  };
  rig.run("a", job("a", {"--batch", "2"}));
  test::expectJobEvents(rig.captured.events(), {"text encoder", "DiT"}, 16,
                        json::parse(R"([{"model":"Krea 2 DiT"},{"model":"Wan 2.1 VAE"}])"));

  // openCount is a running total, so only the difference across a job means anything.
  int64_t before = core::Checkpoint::openCount();
  rig.run("b", job("b", {}));
  // The DiT and the VAE are still held from job a, while the text encoder is opened afresh for
  // each job.
  EXPECT_EQ(core::Checkpoint::openCount() - before, 1);  // the text encoder only
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");

  // Remembers the decoder's address to show that job c keeps the same object. The count of two
  // opens backs this up, as a VAE loaded again would make it three.
  const auto* decoder = rig.caches.krea2.decoder->vae.get();
  before = core::Checkpoint::openCount();
  rig.run("c", job("c", {"--storage", "w8a8"}));
  EXPECT_EQ(core::Checkpoint::openCount() - before, 2);  // the text encoder and the DiT
  // The cache key joins the file's path and the storage name, so the same file in another storage
  // counts as another model and is reloaded.
  EXPECT_EQ(rig.caches.krea2.transformer->key, models() + Krea2Render::kDiT + std::string("|w8a8"));
  EXPECT_EQ(rig.caches.krea2.decoder->vae.get(), decoder);
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
}

TEST(Krea2Worker, AJobAfterAnIdeogram4JobUnloadsItsModels) {
  fixtures::ScratchDir dir;
  // Both families' files go into one folder, because the two jobs are given the same --models
  // path.
  fixtures::writeKrea2Models(dir / "models");
  fixtures::writeIdeogram4Models(dir / "models");
  fixtures::installTokenizerBesideProgram();
  test::WorkerRig rig;
  const std::string models = (dir / "models").string();
  rig.run("i", {"ideogram4", "--prompt", R"({"caption": "a cube"})", "--out", (dir / "i").string(), "--models",
                models, "--width", "256", "--height", "256", "--mode", "turbo"});
  // Without a finished first job there would be nothing to unload, and the checks below would say
  // nothing.
  ASSERT_EQ(rig.captured.events().back()["event"], "finished");
  const std::string printed = rig.run("k", {"krea2", "--prompt", "a fox", "--out", (dir / "k").string(),
                                            "--models", models, "--width", "256", "--height", "256"});
  EXPECT_NE(printed.find("  memory: unloading Ideogram 4's models for Krea 2\n"), std::string::npos) << printed;
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
  EXPECT_FALSE(rig.caches.ideogram4.holdsModels());
}

// Uses the real worker program as a separate process, so what it holds can only be judged from
// outside: its model folders are moved away between two jobs.
TEST(Krea2Worker, ASecondJobNeedsNoDiTOrVAEFile) {
  test::InstalledKrea2 installed;
  test::ReadyWorker worker({installed.program.string(), "worker", "--floor-gb", "0"}, installed.environment());
  EXPECT_EQ(worker.ready["event"], "ready");
  auto job = [&](const std::string& id) {
    return worker.job(id, {"krea2", "--prompt", "a red fox", "--out", (installed.dir / "out" / id).string(), "--width",
                           "256", "--height", "256"});
  };
  EXPECT_EQ(job("a")["event"], "finished");
  // Only these two folders move. The text encoder stays in place because each job opens it again.
  fs::rename(installed.models / "diffusion_models", installed.dir / "moved-dit");
  fs::rename(installed.models / "vae", installed.dir / "moved-vae");
  const json second = job("b");
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_TRUE(fs::exists(installed.dir / "out/b/image_1.png"));
  EXPECT_TRUE(worker.finish());
}

}  // namespace
}  // namespace velmora

// The H3 image render on tiny model files: its options and sizing rules, the command through the
// installed program, the tower it shares with the video render, the worker job and the job
// server's MiniMaxH3Image graph on the real worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3/H3Models.hpp"
#include "velmora/H3ImageFixture.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/ServerSuite.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::count;
using nlohmann::json;
using Args = std::vector<std::string>;
using H3ImageRender::Model;

std::string parseError(const Args& args) { return test::parseError(H3ImageRender::parse, args); }

// Makes the parent folder first, so a test can write into a subfolder that doesn't exist yet, as
// the server fixture does with input/ref.png.
void writePicture(const fs::path& file, int width, int height) {
  fs::create_directories(file.parent_path());
  fixtures::writeBytes(file, fixtures::encodePNG(fixtures::testPicture(width, height)));
}

TEST(H3ImageOptions, EachFlagChecksItsValueAndTheSizeRulesComeAfterThePairs) {
  const std::string usage = H3ImageRender::usage;
  const Args ok{"--prompt", "p", "--out", "o"};
  // Appends the flags under test to a command line that is valid on its own, so the added flags
  // are the only reason for a refusal.
  auto with = [&](const Args& more) { return test::joined(ok, more); };
  // The messages are compared in full. 1000 is 31 x 32 + 8, so it is refused, and when both sides
  // are wrong the width is named first. -64 divides by 32 but is refused too, so the sign counts
  // as well. The last two pairs are positive multiples of 32, yet both multiply to 2^68 (2^62 x
  // 2^6 and 2^34 x 2^34), which no 64-bit integer holds.
  const std::vector<std::pair<Args, std::string>> cases{
      {with({"--model", "flux"}), "--model minimax|p-h3"},
      {with({"--width", "wide"}), "--width: not a number: wide"},
      {with({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {with({"--seed", "1.5"}), "--seed: not a seed: 1.5"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {with({"--storage", "fp8"}), "unknown storage fp8"},
      {with({"--steps", "8"}), "unknown flag --steps\n" + usage},
      {with({"--batch", "2"}), "unknown flag --batch\n" + usage},
      {with({"--image"}), "--image needs a value\n" + usage},
      {{"--out", "o"}, usage},
      {{"--prompt", "p", "--out", ""}, usage},
      {with({"--width", "1024"}), "set both --width and --height, or neither"},
      {with({"--width", "1000", "--height", "1000"}), "--width must be a multiple of 32, got 1000"},
      {with({"--width", "1024", "--height", "1000"}), "--height must be a multiple of 32, got 1000"},
      {with({"--width", "-64", "--height", "64"}), "--width must be a multiple of 32, got -64"},
      {with({"--width", "4611686018427387904", "--height", "64"}),
       "--width 4611686018427387904 and --height 64 are too large"},
      {with({"--width", "17179869184", "--height", "17179869184"}),
       "--width 17179869184 and --height 17179869184 are too large"},
  };
  // The arguments are printed with a failure, because two cases expect the same bare usage text
  // and the message alone would not tell them apart.
  for (const auto& [args, message] : cases) EXPECT_EQ(parseError(args), message) << ::testing::PrintToString(args);

  // The text is spelled out here, since the cases above compare with usage itself and would pass
  // with any wording.
  EXPECT_EQ(usage,
            "usage: velmora h3-image --model minimax|p-h3 (--prompt-file <f> | --prompt <text>) --out <dir>\n"
            "                        [--width W --height H] [--seed 0] [--image <f>]... [--models <dir>]\n"
            "                        [--unet <f>] [--lora <f>] [--clip <f>] [--vae <f>] [--storage resident|int8|w8a8]\n"
            "Width and height: multiples of 32. Without them: 2048 x 2048 (minimax) or 2912 x 2912 (p-h3),\n"
            "or image 1's shape.");

  fixtures::ScratchDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete when parse
  // reads it. The trailing line ends, with or without a carriage return, must not reach the
  // prompt.
  std::ofstream(dir / "p.txt") << "a lake\n\n\r\n";
  // Repeated flags differ: a second --model replaces the first, while each --image adds to the
  // list in the order given, b.png before a.png. The seed is 2^64 - 1, which does not fit a signed
  // 64-bit integer. packed is accepted although the usage text does not list it.
  const auto o = H3ImageRender::parse({"--prompt-file", (dir / "p.txt").string(), "--out", "o", "--storage", "packed",
                                       "--seed", "18446744073709551615", "--image", "b.png", "--image", "a.png",
                                       "--model", "p-h3", "--model", "minimax", "--width", "64", "--height", "96"});
  EXPECT_EQ(o.prompt, "a lake");
  EXPECT_EQ(o.storageChoice, core::Int8Storage::packed);
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.images, (std::vector<std::string>{"b.png", "a.png"}));
  EXPECT_EQ(o.model, Model::minimax);
  EXPECT_EQ(o.width, 64);
  EXPECT_EQ(o.height, 96);
  // Without --storage the choice stays unset, so a default can be told from a storage the user
  // asked for.
  EXPECT_FALSE(H3ImageRender::parse(ok).storageChoice);
}

TEST(H3ImageOptions, DefaultFilesFollowTheModelAndFlagsReplaceThem) {
  // Only path strings are compared, so /m need not exist. No --model is given here, which makes
  // minimax the default.
  auto minimax = H3ImageRender::parse({"--prompt", "p", "--out", "o", "--models", "/m"});
  EXPECT_EQ(minimax.unet(), "/m/diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors");
  EXPECT_EQ(minimax.clip(), "/m/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors");
  EXPECT_EQ(minimax.vae(), "/m/vae/minimax_h3_image_vae_fp16.safetensors");
  auto pH3 = H3ImageRender::parse({"--prompt", "p", "--out", "o", "--models", "/m", "--model", "p-h3"});
  EXPECT_EQ(pH3.unet(), "/m/diffusion_models/h3/TrevikH3-V1.safetensors");
  EXPECT_EQ(pH3.lora(), "/m/loras/h3/p-h3-image_lora_bf16.safetensors");
  EXPECT_EQ(pH3.clip(), "/m/text_encoders/p-h3-image_text_encoder_int8_convrot.safetensors");
  EXPECT_EQ(pH3.vae(), "/m/vae/p-h3-image_vae_int8_convrot.safetensors");
  auto given = H3ImageRender::parse(
      {"--prompt", "p", "--out", "o", "--unet", "u", "--lora", "l", "--clip", "c", "--vae", "v", "--model", "p-h3"});
  // One letter per file, joined in a fixed order, shows a swapped or ignored flag in a single
  // comparison. --model stands last in the arguments, so choosing a model after the file flags
  // must not bring its default files back.
  EXPECT_EQ(given.unet() + given.lora() + given.clip() + given.vae(), "ulcv");
}

TEST(H3ImageSizing, ReferencePicturesAndTheOutputSizeFollowTheModel) {
  fixtures::ScratchDir dir;
  writePicture(dir / "small.png", 1000, 600);
  {
    // A plain PPM: large, but quick to write and read.
    std::ofstream ppm(dir / "large.ppm", std::ios::binary);
    // The header promises 4000 x 3000 pixels of three bytes, so exactly 36,000,000 bytes must
    // follow. The inner block closes the stream before the picture is read.
    ppm << "P6\n4000 3000\n255\n" << std::string(size_t{4000} * 3000 * 3, '\x60');
  }
  auto options = [&](const std::string& model, std::vector<std::string> images) {
    auto o = H3ImageRender::parse({"--prompt", "p", "--out", "o", "--model", model});
    o.images = std::move(images);
    return o;
  };
  struct Case {
    std::string model, image;
    std::pair<int64_t, int64_t> vision, pixels;
  };
  // The expected pixel sizes fit a target area, then rounding to multiples of 32. For minimax,
  // 1000 x 600 grows to the area of 2048 x 2048: about 2644 x 1586, rounded to 2656 x 1600. For
  // p-h3, 4000 x 3000 shrinks to the area of 2912 x 2912: about 3362 x 2522, rounded to 3360 x
  // 2528. A smaller picture is not enlarged for p-h3, so 1000 x 600 is only rounded, to 992 x 608.
  const std::vector<Case> cases{
      {"minimax", "small.png", {1696, 1024}, {2656, 1600}},
      {"p-h3", "large.ppm", {1152, 864}, {3360, 2528}},
      {"p-h3", "small.png", {992, 608}, {992, 608}},
  };
  for (const auto& c : cases) {
    const auto o = options(c.model, {(dir / c.image).string()});
    const auto refs = H3ImageRender::references(o);
    ASSERT_EQ(refs.size(), 1u);
    // The tensors hold rows first, so size(1) is the width and size(0) the height; the swap gives
    // the width-by-height order of the cases.
    EXPECT_EQ(std::make_pair(refs[0].vision.size(1), refs[0].vision.size(0)), c.vision) << c.model << " " << c.image;
    EXPECT_EQ(std::make_pair(refs[0].pixels.size(1), refs[0].pixels.size(0)), c.pixels) << c.model << " " << c.image;
    // With neither --width nor --height, the output takes the reference's pixel size, so the same
    // expected pair serves both checks.
    EXPECT_EQ(H3ImageRender::outputSize(o, refs), c.pixels);
  }
  EXPECT_EQ(H3ImageRender::outputSize(options("minimax", {}), {}), std::make_pair(int64_t{2048}, int64_t{2048}));
  EXPECT_EQ(H3ImageRender::outputSize(options("p-h3", {}), {}), std::make_pair(int64_t{2912}, int64_t{2912}));
  // A given size wins over the picture's shape and also sets the area of the p-h3 reference. 64 x
  // 32 is 2048 pixels; 1000 x 600 at that area is about 58 x 35, and 58 rounds to the width of 64
  // expected below.
  auto sized = options("p-h3", {(dir / "small.png").string()});
  sized.width = 64;
  sized.height = 32;
  EXPECT_EQ(H3ImageRender::outputSize(sized, H3ImageRender::references(sized)), std::make_pair(int64_t{64}, int64_t{32}));
  // The VAE picture of p-h3 fits the output's area.
  EXPECT_EQ(H3ImageRender::references(sized)[0].pixels.size(1), 64);
  EXPECT_THROW(H3ImageRender::references(options("minimax", {(dir / "missing.png").string()})), std::exception);
}

TEST(H3ImageCommand, WritesTheStillAndItsRecordAndRepeatsForTheSameSeed) {
  test::InstalledH3Image installed;
  std::ofstream(installed.dir / "p.txt") << "a red fox\n\n";
  writePicture(installed.dir / "r.png", 48, 40);
  auto render = [&](const std::string& out, Args more) {
    return installed.run(test::joined({"h3-image", "--prompt-file", (installed.dir / "p.txt").string(), "--out",
                                       (installed.dir / out).string(), "--width", "64", "--height", "64", "--seed", "1"},
                                      more));
  };
  auto r = render("a", {"--model", "minimax"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  const std::vector<std::string> order{"text encoder: ", " tokens in ", "  step 1/2 ", "  step 2/2 ", "sampled ",
                                       " tokens, 2 steps, in ", "s (DiT load ", "decoded in ",
                                       "h3-image: " + (installed.dir / "a").string() + " in ", "peak "};
  size_t at = 0;
  // Each search starts where the piece before it ended, so the loop checks the order and tolerates
  // the numbers printed in between.
  for (const auto& piece : order) {
    const size_t found = r.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << r.out;
    at = found + piece.size();
  }
  EXPECT_EQ(r.out.find("encoded "), std::string::npos);
  const auto image = core::RGBImage::load((installed.dir / "a/image_1.png").string());
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 64);
  const std::string text = bytes(installed.dir / "a/run.json");
  const json record = json::parse(text);
  // The eleven keys are the ones checked below, so a key added to run.json fails here until the
  // test knows it.
  EXPECT_EQ(record.size(), 11u) << text;
  EXPECT_EQ(record["model"], "h3-image-minimax");
  EXPECT_EQ(record["width"], 64);
  EXPECT_EQ(record["height"], 64);
  EXPECT_EQ(record["seed"], 1);
  EXPECT_EQ(record["steps"], 2);
  // A step goes from one sigma to the next, so two steps need three values, the last of them 0.
  EXPECT_EQ(record["sigmas"].size(), 3u);
  EXPECT_EQ(record["sigmas"].back(), 0.0);
  EXPECT_EQ(record["images"], json({"image_1.png"}));
  EXPECT_EQ(record["references"], json::array());
  int tokens = 0;
  // The loop above has already found "sampled ", so this find cannot return npos. The printed
  // count and the recorded one must agree.
  ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("sampled "), "sampled %d tokens", &tokens), 1);
  EXPECT_EQ(record["tokens"], tokens);
  EXPECT_EQ(record["stage_seconds"].size(), 4u);
  for (const char* stage : {"text", "load", "sample", "decode"}) EXPECT_TRUE(record["stage_seconds"].contains(stage));
  EXPECT_TRUE(record["seconds"].is_number());
  // Key order is checked on the raw text, because the parsed object sorts its keys and would hide
  // the order in the file.
  EXPECT_LT(text.find("\"height\""), text.find("\"width\""));

  r = render("b", {"--model", "minimax"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The two pictures come from separate runs of the program, so equal bytes show that the result
  // does not depend on anything left in memory by the first.
  EXPECT_EQ(bytes(installed.dir / "a/image_1.png"), bytes(installed.dir / "b/image_1.png"));

  r = render("c", {"--model", "p-h3", "--image", (installed.dir / "r.png").string()});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  // rfind from position 0 can match only at the start, so encoding the reference must be the first
  // thing reported.
  EXPECT_EQ(r.out.rfind("encoded 1 reference image(s) in ", 0), 0u) << r.out;
  EXPECT_EQ(count(r.out, "  step "), 8u);
  const json edit = json::parse(bytes(installed.dir / "c/run.json"));
  EXPECT_EQ(edit["model"], "h3-image-p-h3");
  EXPECT_EQ(edit["steps"], 8);
  EXPECT_EQ(edit["references"], json({(installed.dir / "r.png").string()}));
  EXPECT_EQ(edit["stage_seconds"].size(), 5u);
  EXPECT_TRUE(edit["stage_seconds"].contains("references"));
}

// What RenderSuite learns about this kind of render through its template parameter. run calls
// H3ImageRender directly, so a render started this way stays in the test process.
struct H3ImageFamily {
  static inline const std::string prompt = "a red fox";
  static void prepare(const fs::path& root) {
    test::h3image::writeModels(root);
    fixtures::installTokenizerBesideProgram();
  }
  static void run(const Args& args) { H3ImageRender::run(args); }
};

// Renders in the test process, so a test can hand in its own H3Models cache and look at the models
// inside it afterwards: options builds the arguments, renderQuietly renders, and tower reaches the
// cached network.
struct H3ImageFiles : test::RenderSuite<H3ImageFamily> {
  // A 64 x 64 render's options into `out`, then `more`.
  static H3ImageRender::Options options(const std::string& out, Args more) {
    // The explicit size keeps renders small even with a reference, whose shape would otherwise set
    // the output size.
    return H3ImageRender::parse(test::joined(
        {"--prompt", H3ImageFamily::prompt, "--out", out, "--models", models(), "--width", "64", "--height", "64"},
        more));
  }
  static std::string renderQuietly(const H3ImageRender::Options& o, H3Models& cache,
                                   const H3Render::ProgressCallback& progress = [](const H3Render::Progress&) {}) {
    testing::internal::CaptureStdout();
    try {
      H3ImageRender::render(o, cache, progress);
    } catch (...) {
      // The capture must end before the exception goes on. GoogleTest allows one stdout capture at
      // a time, so leaving this one open would abort the test program at the next CaptureStdout.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  static h3::H3Transformer& tower(H3Models& cache, const std::string& path) {
    // A dynamic_cast to a reference throws std::bad_cast if the cache returns another kind of DiT.
    // The result refers into the cached object and must not outlive it.
    return *dynamic_cast<H3DiT&>(*cache.dit(path, core::Int8Storage::resident)).model;
  }
};

TEST_F(H3ImageFiles, ModelFilesOfTheOtherKindFailNamingThem) {
  const std::string m = models();
  fixtures::ScratchDir out;
  // A model file under a .png name: it exists, so the render must fail on reading it as a picture,
  // not on finding it.
  fs::copy_file(m + test::h3image::kPH3VAE, out / "broken.png");
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--clip", m + test::h3image::kPH3TextEncoder}, m + test::h3image::kPH3TextEncoder + " is not minimax's text encoder"},
      {{"--model", "p-h3", "--clip", m + test::h3image::kMiniMaxTextEncoder},
       m + test::h3image::kMiniMaxTextEncoder + " is not p-h3's text encoder"},
      {{"--unet", m + test::h3image::kPH3DiT},
       m + test::h3image::kPH3DiT + " is not a MiniMax-H3-Image checkpoint (no pdd_sigmas in its metadata)"},
      {{"--model", "p-h3", "--unet", m + test::h3image::kMiniMaxDiT},
       m + test::h3image::kMiniMaxDiT + " is not an H3 video DiT; P-H3's LoRA runs on one"},
      {{"--image", (out / "broken.png").string()}, "broken.png"},
      {{"--vae", (out / "missing.safetensors").string()}, "missing.safetensors"},
  };
  for (const auto& c : cases) {
    // A fresh cache per case keeps a model loaded by one case from serving the next.
    H3Models cache;
    // Stays in place if nothing is thrown. It contains none of the expected messages, so a render
    // that wrongly succeeds fails the search below and says why.
    std::string error = "(rendered)";
    try {
      renderQuietly(options((out / "o").string(), c.args), cache);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(out / "o/image_1.png"));
  }
}

TEST_F(H3ImageFiles, TheSharedTowerKeepsNoLoRAOfAnotherRenderOrOfItsOwn) {
  fixtures::ScratchDir out;
  H3Models cache;
  // The tower has to stay in the cache between calls, since the checks below look at the same
  // network that the renders used.
  cache.keep = true;
  renderQuietly(options((out / "clean").string(), {"--model", "p-h3", "--seed", "3"}), cache);
  const std::string dit = models() + test::h3image::kPH3DiT;
  // P-H3 runs its LoRA on the video DiT, which a video render can share, so the render has to take
  // it off again.
  EXPECT_TRUE(tower(cache, dit).loraGroups().empty());

  // What a video render leaves on the cached tower: its user LoRAs and the PDD file's.
  const core::LoRAFile lora(models() + test::h3image::kPH3LoRA, 0.8f, tower(cache, dit).loraTargets());
  // Both groups use P-H3's own file; what matters is that foreign groups sit on the tower, not
  // which weights they carry. The next render has the clean one's seed, so a group left in place
  // would show as different bytes.
  tower(cache, dit).applyLoRAs({lora}, "user");
  tower(cache, dit).applyLoRAs({lora}, "pdd");
  renderQuietly(options((out / "after").string(), {"--model", "p-h3", "--seed", "3"}), cache);
  EXPECT_EQ(bytes(out / "after/image_1.png"), bytes(out / "clean/image_1.png"));
  EXPECT_TRUE(tower(cache, dit).loraGroups().empty());

  int steps = 0;
  const auto cancelAtStep2 = [&](const H3Render::Progress& p) {
    // The && short-circuits, so only sampling steps are counted, not other progress reports.
    // Cancelling in the second step's callback leaves six of P-H3's eight steps; a count still at
    // 2 afterwards shows that none of them was reported.
    if (std::holds_alternative<H3Render::Progress::Step>(p.value) && ++steps == 2) core::Cancellation::cancel();
  };
  EXPECT_THROW(renderQuietly(options((out / "cancelled").string(), {"--model", "p-h3"}), cache, cancelAtStep2),
               core::Cancellation::Cancelled);
  // Cancellation is shared by the whole process, so it must be cleared before another render runs
  // here.
  core::Cancellation::reset();
  EXPECT_EQ(steps, 2);
  // The LoRA has to come off on the way out through the exception too, or the next user of the
  // cached tower would inherit it.
  EXPECT_TRUE(tower(cache, dit).loraGroups().empty());
  EXPECT_FALSE(fs::exists(out / "cancelled/image_1.png"));
}

// A P-H3 job: its references are sized to the output's area, so they encode in a moment (a
// MiniMax reference is first scaled to about 4 megapixels).
TEST_F(H3ImageFiles, WorkerJobsReportTheirStagesAndKeepBothModels) {
  fixtures::ScratchDir out;
  writePicture(out / "r.png", 40, 24);
  test::WorkerRig rig;
  auto job = [&](const std::string& name) {
    // Two jobs differ only in their output folder. Neither gives --seed, so both use the default
    // and their pictures can be compared byte for byte.
    return Args{"h3-image", "--model", "p-h3", "--prompt", H3ImageFamily::prompt, "--out", (out / name).string(),
                "--models", models(), "--width", "64", "--height", "64", "--image", (out / "r.png").string()};
  };
  rig.run("a", job("a"));
  // Flattening the events into short strings lets one comparison check their order, names and
  // counts.
  std::vector<std::string> seen;
  for (const auto& e : rig.captured.events()) {
    if (e["event"] == "stage") {
      seen.push_back("stage " + e["name"].get<std::string>() + "/" + std::to_string(e["steps"].get<int>()));
    } else if (e["event"] == "step") {
      // Sampling steps carry no unit and decoding steps do, so a missing unit reads as empty:
      // "step base 1/8" but "step decode 1/1tiles".
      seen.push_back("step " + e["phase"].get<std::string>() + " " + std::to_string(e["step"].get<int>()) + "/" +
                     std::to_string(e["steps"].get<int>()) + e.value("unit", ""));
    } else {
      seen.push_back(e["event"].get<std::string>());
    }
  }
  std::vector<std::string> expected{"started", "stage reference images/0", "stage text encoder/0", "stage DiT/0"};
  for (int i = 1; i <= 8; ++i) expected.push_back("step base " + std::to_string(i) + "/8");
  // A 64 x 64 image is one tile of the decoder.
  expected.insert(expected.end(), {"stage decode/1", "step decode 1/1tiles", "finished"});
  EXPECT_EQ(seen, expected) << rig.captured.text();
  ASSERT_TRUE(fs::exists(out / "a/image_1.png"));

  // Counts the checkpoints opened by the second job alone. The text encoder and the DiT must come
  // from the models kept after the first job; a difference above 2 means that something kept is
  // being loaded again.
  const int64_t before = core::Checkpoint::openCount();
  rig.run("b", job("b"));
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
  EXPECT_EQ(core::Checkpoint::openCount() - before, 2);  // the VAE's encoder and decoder
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
}

struct H3ImageServer : test::ServerSuite<test::InstalledH3Image> {
  void beforeStart() override { writePicture(data / "input/ref.png", 40, 24); }
  // Renders the graph of `node` and its SaveImage; returns the served image_1.png.
  std::optional<std::string> render(const json& node) {
    // Links are written as node and output number. Node 2 is present in both graphs, but only the
    // P-H3 node links to it; node 3 saves output 0 of node 1.
    const json graph{{"prompt", {{"1", node},
                                 {"2", {{"class_type", "ReferenceImage"}, {"inputs", {{"image", "ref.png"}}}}},
                                 {"3", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                     {"client_id", "h3-image-test"}};
    const auto entry = server->render(graph);
    // A missing entry is caught before it is dereferenced, and a missing status_str counts as a
    // failure. ADD_FAILURE with a nullopt is used because GoogleTest's ASSERT macros need a
    // function that returns void.
    if (!entry || (*entry)["status"].value("status_str", "") != "success") {
      ADD_FAILURE() << (entry ? entry->dump() : "no history entry");
      return std::nullopt;
    }
    const auto images = test::RunningServer::images(*entry);
    if (images.size() != 1 || images[0].value("filename", "") != "image_1.png") {
      ADD_FAILURE() << (*entry)["outputs"].dump();
      return std::nullopt;
    }
    const auto served = server->view(images[0]);
    EXPECT_EQ(served, support::readFile(output(images[0])));
    return served;
  }
};

// MiniMax at its smallest side with the planner's --clip, and P-H3 with a reference image.
TEST_F(H3ImageServer, BothImageGraphsRenderOnTheRealWorker) {
  const auto minimax = render({{"class_type", "MiniMaxH3Image"},
                               {"inputs", {{"prompt", "a red fox"}, {"width", 512}, {"height", 512}, {"seed", 7}}}});
  ASSERT_TRUE(minimax);
  const auto pH3 = render({{"class_type", "PH3Image"},
                           {"inputs", {{"prompt", "a red fox"}, {"width", 256}, {"height", 256}, {"seed", 7},
                                       {"image_1", {"2", 0}}}}});
  ASSERT_TRUE(pH3);
  // Both graphs save a picture named image_1.png, so different bytes also show that the second
  // view was not answered with the first render's file.
  EXPECT_NE(*minimax, *pH3);
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace velmora

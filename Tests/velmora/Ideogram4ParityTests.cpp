// The parity base (options, check lines) and the Ideogram 4 stages run on dumps written from our
// own stages: exact dumps agree exactly, perturbed ones print mismatches and still exit 0.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/TinyFlux2VAE.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Ideogram4Parity::Flags;

// Returns the refusal's text, or "(parsed)" when the arguments are accepted, so an unexpected
// success is visible in the comparison.
std::string flagError(const Args& args) {
  try {
    Flags flags(args);
  } catch (const SmokeError& error) {
    return error.description();
  }
  return "(parsed)";
}

TEST(ParityFlags, PairsDumpStorageAndEveryOtherOption) {
  // Arguments are read strictly in pairs. In the last row --teacher therefore takes --call as its
  // value, and 3 is left as an option without one. An empty dump folder counts as none given.
  const std::vector<std::pair<Args, std::string>> errors{
      {{"--dump", "d", "--call"}, "--call needs a value"},
      {{"--dump"}, "--dump needs a value"},
      {{"--dump", ""}, "--dump <dir> is required"},
      {{}, "--dump <dir> is required"},
      {{"--storage", "fp8", "--dump", "d"}, "unknown storage fp8"},
      {{"--dump", "d", "--teacher", "--call", "3"}, "3 needs a value"},
  };
  for (const auto& [args, message] : errors) EXPECT_EQ(flagError(args), message);
  // A repeated option keeps its last value, so dump is "e" and call is "4". Two characters are
  // dropped from each name whatever they are, which turns "-x" into an empty key.
  const Flags later({"--call", "2", "--dump", "d", "--dump", "e", "-x", "5", "--storage", "w8a8", "--call", "4"});
  EXPECT_EQ(later.dump, "e");
  EXPECT_EQ(later.storage, core::Int8Storage::w8a8);
  // The dump and storage options have fields of their own and don't appear in this map.
  EXPECT_EQ(later.options, (std::map<std::string, std::string>{{"", "5"}, {"call", "4"}}));
  EXPECT_EQ(Flags({"--dump", "d"}).storage, core::Int8Storage::int8);
  // Zero, a negative number and text that is no number all fall back to one run.
  for (const char* repeat : {"0", "-3", "x"}) EXPECT_EQ(Ideogram4Parity::repeatCount(Flags({"--dump", "d", "--repeat", repeat})), 1);
  EXPECT_EQ(Ideogram4Parity::repeatCount(Flags({"--dump", "d", "--repeat", "3"})), 3);
}

TEST(ParityChecks, MismatchLinesAndTheirNumbers) {
  testing::internal::CaptureStdout();
  // The lists agree for as long as both have entries, so the first difference is at index 2,
  // counted from zero, where the shorter one ends.
  Ideogram4Parity::idsCheck({1, 2, 3}, {1, 2});
  Ideogram4Parity::idsCheck({4, 5}, {4, 5});
  // Two empty schedules are reported as a mismatch with an infinite difference, so a missing
  // schedule can't pass as identical.
  Ideogram4Parity::scheduleCheck({}, {});
  // The difference covers the entries both lists have: 0 for the first and 0.5 - 0.25 = 0.25 for
  // the second. The third has no partner and shows up in the counts. The flag adds the two lists
  // to the line.
  Ideogram4Parity::scheduleCheck({1.0f, 0.5f}, {1.0, 0.25, 0.0}, true);
  Ideogram4Parity::scheduleCheck({1.0f, 0.0f}, {1.0, 0.0});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "  ids: MISMATCH, ours 3 vs 2, first difference at 2\n"
            "  ids: 2 tokens, identical\n"
            "  sigmas: MISMATCH, max difference inf (0 vs 0)\n"
            "  sigmas: MISMATCH, max difference 0.25 (2 vs 3): [1.0, 0.5] vs [1.0, 0.25, 0.0]\n"
            "  sigmas: 2, identical\n");
  // Equal bytes still give a finite figure: 168.13 is 48.13 dB for a peak of 255 plus 120 dB,
  // which corresponds to a mean squared error of 1e-12 in place of zero.
  EXPECT_EQ(Ideogram4Parity::pngBytesLine({10, 20, 30}, {10, 20, 30}),
            "  PNG bytes: PSNR 168.13 dB, 100.00% identical, max difference 0");
  // The first three bytes are compared and the fourth is ignored. One differs by 2, so the mean
  // squared error is 4/3, which gives 46.88 dB, and two of three bytes are identical.
  EXPECT_EQ(Ideogram4Parity::pngBytesLine({10, 20, 30, 40}, {10, 22, 30}),
            "  PNG bytes: PSNR 46.88 dB, 66.67% identical, max difference 2");
  // With no bytes in common there is nothing to average, so this throws. A negative seed is
  // refused in the same way below.
  EXPECT_THROW(Ideogram4Parity::pngBytesLine({}, {1, 2, 3}), std::runtime_error);
  EXPECT_THROW(Ideogram4Parity::noiseCheck(-1, at::zeros({16})), std::runtime_error);
}

// Tells the shared suite which installation to build and how to write its dump. The prompt ends in
// a line feed on purpose, as the text stage test removes it to get different ids.
struct Ideogram4DumpFiles {
  using Installed = test::InstalledIdeogram4;
  static void write(const Installed& installed, const fs::path& dump) {
    test::writeIdeogram4Dump(installed, dump, "{\"caption\": \"a red cube\"}\n");
  }
};
using DumpRun = test::DumpSuite<Ideogram4DumpFiles>;

using test::agrees;

TEST_F(DumpRun, TheTextStageAgreesExactlyAndPerturbedIdsMismatch) {
  // The prompt file passed here is the one the dump was made from, so tokenizing it must give the
  // stored ids.
  const std::string out = run({"ideogram4-text", "--dump", dump.string(), "--prompt-file", (dump / "prompt.txt").string()});
  EXPECT_NE(out.find("loaded 34-layer encoder in "), std::string::npos) << out;
  EXPECT_NE(out.find("s (int8)\n  ids: "), std::string::npos);
  EXPECT_NE(out.find(" tokens, identical\n"), std::string::npos);
  EXPECT_TRUE(agrees(out, "embeds"));
  EXPECT_TRUE(agrees(out, "tap 0 (layer 0)")) << out;
  EXPECT_TRUE(agrees(out, "tap 12 (layer 35 + norm)"));
  EXPECT_TRUE(agrees(out, "context"));
  // The prompt file is read unchanged: without its final line feed the ids differ.
  std::ofstream(installed->dir / "short.txt") << "{\"caption\": \"a red cube\"}";
  const std::string other = run({"ideogram4-text", "--dump", dump.string(), "--prompt-file", (installed->dir / "short.txt").string()});
  EXPECT_NE(other.find("  ids: MISMATCH, ours "), std::string::npos);
  EXPECT_TRUE(agrees(other, "context"));  // the reference ids are used
  // The second argument of run is the exit status expected; the calls without it expect success,
  // even where mismatches are printed.
  EXPECT_EQ(run({"ideogram4-text", "--dump", dump.string()}, 1), "error: --prompt-file <f> is required\n");
}

TEST_F(DumpRun, TheForwardStageComparesBlocksOnlyForTheFirstCallOfItsTag) {
  // Without --call the stage takes call 0, the conditional call whose layer 0 was recorded.
  const std::string first = run({"ideogram4-forward", "--dump", dump.string()});
  EXPECT_NE(first.find("loaded ideogram/ideogram4_int8_convrot.safetensors (int8) in "), std::string::npos) << first;
  EXPECT_NE(first.find("call 0 (cond, sigma 0.999877): "), std::string::npos);
  // The 256 image rows are the 16 x 16 latent cells.
  EXPECT_NE(first.find(" text + 256 image rows, "), std::string::npos);
  EXPECT_TRUE(agrees(first, "input text"));
  EXPECT_TRUE(agrees(first, "layer 00 image"));
  EXPECT_TRUE(agrees(first, "output"));
  // Call 2 is conditional again, but the stored blocks belong to call 0, so the output is compared
  // and the layers are not.
  const std::string third = run({"ideogram4-forward", "--dump", dump.string(), "--call", "2"});
  EXPECT_EQ(third.find("layer 00"), std::string::npos);
  EXPECT_TRUE(agrees(third, "output"));
  // The tag of call 1 selects the other model file.
  const std::string uncond = run({"ideogram4-forward", "--dump", dump.string(), "--call", "1"});
  EXPECT_NE(uncond.find("loaded ideogram/ideogram4_unconditional_int8_convrot.safetensors"), std::string::npos);
  EXPECT_TRUE(agrees(uncond, "output"));
  // The dump holds calls 0 to 2, so both 3 and -1 are out of range, and the error has to name the
  // number.
  EXPECT_NE(run({"ideogram4-forward", "--dump", dump.string(), "--call", "3"}, 1).find("3"), std::string::npos);
  EXPECT_NE(run({"ideogram4-forward", "--dump", dump.string(), "--call", "-1"}, 1).find("-1"), std::string::npos);
}

TEST_F(DumpRun, TheSampleStageAgreesExactlyAndPrintsMismatchesOfAPerturbedDump) {
  const std::string out = run({"ideogram4-sample", "--dump", dump.string()});
  EXPECT_NE(out.find("  sigmas: 13, identical\n  noise: [1, 128, 16, 16], identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("step 1/12 sigma 0.999877 cfg 7\n  x: "), std::string::npos);
  EXPECT_TRUE(agrees(out, "x") && agrees(out, "denoised"));
  // Sigma 11 is where the last of the 12 steps starts. It is computed from the turbo values
  // instead of being written out.
  const float last = ideogram4::Ideogram4Schedule::sigmas(12, 256, 256, 0.5, 1.75)[11];
  // The guidance is 3 or 7 depending on sigma, so the expected text asks the sampler's own rule
  // which one applies.
  EXPECT_NE(out.find("step 12/12 sigma " + support::formatFixed(last, 6) + " cfg " +
                     (ideogram4::Ideogram4Sampler::cfg(last) == 3.0f ? "3" : "7") + "\n"),
            std::string::npos);
  EXPECT_TRUE(agrees(out, "final"));

  // The edit touches run.json and leaves the tensors alone. Seed 8 therefore draws noise that
  // differs from the stored noise of seed 7, and the other two edits disagree with the schedule
  // and the guidance.
  const fs::path perturbed = edited("perturbed", [](nlohmann::json& r) {
    r["seed"] = 8;
    r["sigmas"][3] = 0.5;
    r["steps_run"][0]["cfg"] = 6.5;
  });
  const std::string other = run({"ideogram4-sample", "--dump", perturbed.string()});
  EXPECT_NE(other.find("  sigmas: MISMATCH, max difference "), std::string::npos) << other;
  EXPECT_NE(other.find(" (13 vs 13)\n"), std::string::npos);
  EXPECT_NE(other.find("  noise: MISMATCH, max difference "), std::string::npos);
  EXPECT_NE(other.find("step 1/12 sigma 0.999877 cfg 7 (ComfyUI used 6.5)\n"), std::string::npos);

  // Removing entry 11 leaves 11 entries for 12 steps, which is an error and not a printed
  // mismatch, as are the negative seed and the width given as text below.
  const fs::path shortRun = edited("short", [](nlohmann::json& r) { r["steps_run"].erase(11); });
  EXPECT_NE(run({"ideogram4-sample", "--dump", shortRun.string()}, 1).find("steps_run"), std::string::npos);
  const fs::path negative = edited("negative", [](nlohmann::json& r) { r["seed"] = -2; });
  EXPECT_NE(run({"ideogram4-sample", "--dump", negative.string()}, 1).find("seed"), std::string::npos);
  const fs::path wrongType = edited("wrongtype", [](nlohmann::json& r) { r["width"] = "256"; });
  EXPECT_NE(run({"ideogram4-sample", "--dump", wrongType.string()}, 1).find("\"width\""), std::string::npos);
}

TEST_F(DumpRun, TheDecodeStageMatchesTheReferenceImageAndItsBytes) {
  const fs::path png = installed->dir / "ours.png";
  const std::string out = run({"ideogram4-decode", "--dump", dump.string(), "--repeat", "2", "--out", png.string()});
  size_t decoded = 0;
  // Counts the decode lines, which must be two for --repeat 2. Each search starts one character
  // past the last hit, so no line is counted twice.
  for (size_t at = out.find("decoded [256, 256, 3] in "); at != std::string::npos; at = out.find("decoded [256", at + 1)) ++decoded;
  EXPECT_EQ(decoded, 2u) << out;
  EXPECT_TRUE(agrees(out, "image (f32)"));
  EXPECT_NE(out.find("  PNG bytes: PSNR "), std::string::npos);
  EXPECT_NE(out.find("wrote " + png.string()), std::string::npos);
  EXPECT_EQ(core::RGBImage::load(png.string()).width, 256);

  // A --latent file skips the reference comparisons; one of the wrong width is an error.
  const std::string latent = run({"ideogram4-decode", "--dump", dump.string(), "--latent", (dump / "final.safetensors").string()});
  EXPECT_EQ(latent.find("image (f32)"), std::string::npos);
  EXPECT_EQ(latent.find("PNG bytes"), std::string::npos);
  // Has 64 channels where the dump's latent has 128.
  test::saveArrays(installed->dir / "wide.safetensors", {{"latent", at::zeros({64, 4, 4})}});
  run({"ideogram4-decode", "--dump", dump.string(), "--latent", (installed->dir / "wide.safetensors").string()}, 1);
  const fs::path noVae = edited("novae", [](nlohmann::json& r) { r.erase("vae"); });
  EXPECT_NE(run({"ideogram4-decode", "--dump", noVae.string()}, 1).find("\"vae\""), std::string::npos);
}

TEST_F(DumpRun, ZImageDecodeReadsAPlainLatentInFloat32ByDefault) {
  fixtures::TinyFlux2VAE flux1;
  // The latent for this decoder is plain: 16 channels, not packed into 128.
  flux1.packed = false;
  flux1.write(installed->models / "vae/ae.safetensors");
  const fs::path zdump = edited("zimage", [](nlohmann::json& r) { r["vae"] = "ae.safetensors"; });
  // Each cell becomes 8 x 8 pixels, so 3 x 4 cells decode to the 24 x 32 image expected below.
  const at::Tensor latent = at::randn({16, 3, 4});
  test::saveArrays(installed->dir / "plain.safetensors", {{"latent", latent}});
  const fs::path saved = installed->dir / "image.safetensors";
  const std::string out = run({"zimage-decode", "--dump", zdump.string(), "--latent",
                               (installed->dir / "plain.safetensors").string(), "--save", saved.string()});
  EXPECT_NE(out.find("decoded [24, 32, 3] in "), std::string::npos) << out;
  // The same file is decoded in both precisions to tell which one the command used.
  const flux2vae::Flux2VAEDecoder f32(core::Checkpoint((installed->models / "vae/ae.safetensors").string()), at::kFloat);
  const at::Tensor ours = core::loadSafeTensors(saved).tensors.at("image").array;
  const flux2vae::Flux2VAEDecoder f16(core::Checkpoint((installed->models / "vae/ae.safetensors").string()), at::kHalf);
  const float toF32 = (ours - f32.decode(latent)).abs().max().item<float>();
  EXPECT_LT(toF32, 1e-5f);
  // Closeness to float32 alone could be chance if both precisions nearly agreed, so the half
  // precision result must also be more than ten times further away.
  EXPECT_GT((ours - f16.decode(latent)).abs().max().item<float>(), 10 * toF32);
}

}  // namespace
}  // namespace velmora

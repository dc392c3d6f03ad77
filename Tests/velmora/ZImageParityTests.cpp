// The Z-Image parity stages on a dump written from our own stages: exact dumps agree exactly,
// perturbed ones print mismatch lines and still exit 0.
#include <gtest/gtest.h>

#include <fstream>

#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/ZImageFixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct ZImageDumpFiles {
  using Installed = test::InstalledZImage;
  // The prompt ends with a line feed on purpose, so that the text stage has one to drop.
  static void write(const Installed& installed, const fs::path& dump) {
    test::writeZImageDump(installed, dump, "a red cube\n");
  }
};
using ZImageDump = test::DumpSuite<ZImageDumpFiles>;

using test::agrees;

// The names of the comparison lines, in order.
std::vector<std::string> compared(const std::string& out) {
  std::vector<std::string> names;
  // Each comparison line holds this text once, directly after the name, so its position marks
  // where the name ends.
  for (size_t at = out.find(": rel max err "); at != std::string::npos; at = out.find(": rel max err ", at + 1)) {
    // On the first line rfind finds nothing and returns npos; adding 1 wraps it to 0, the start of
    // the text.
    const size_t start = out.rfind('\n', at) + 1;
    // Leaves out the indent of two blanks. For "  output: rel max err 0" start is 0 and at is 8,
    // which gives six characters from index 2: "output".
    names.push_back(out.substr(start + 2, at - start - 2));
  }
  return names;
}

TEST_F(ZImageDump, TheTextStageAgreesAtLayer34) {
  const std::string prompt = (dump / "prompt.txt").string();
  const std::string out = run({"zimage-text", "--dump", dump.string(), "--prompt-file", prompt});
  EXPECT_NE(out.find("loaded 35-layer encoder in "), std::string::npos) << out;
  // The count is taken from the dump, so the test doesn't depend on how the tokenizer splits the
  // prompt.
  const int64_t ids = Ideogram4Parity::readArrays((dump / "text.safetensors").string()).at("ids").numel();
  EXPECT_NE(out.find("\n  ids: " + std::to_string(ids) + " tokens, identical\nencoded in "), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "context (layer 34)")) << out;
  // The file's final line feed is dropped, as the render drops it; other text mismatches.
  std::ofstream(installed->dir / "other.txt") << "a blue cube";
  // The ids differ, yet the context still agrees: the stage encodes the ids of the dump, not those
  // of the given prompt.
  const std::string other = run({"zimage-text", "--dump", dump.string(), "--prompt-file", (installed->dir / "other.txt").string()});
  EXPECT_NE(other.find("  ids: MISMATCH, ours "), std::string::npos);
  EXPECT_TRUE(agrees(other, "context (layer 34)"));
  EXPECT_EQ(run({"zimage-text", "--dump", dump.string()}, 1), "error: --prompt-file <f> is required\n");
  // The encoder's file name comes from this entry, so the error has to name the missing key.
  const fs::path noClip = edited("noclip", [](nlohmann::json& r) { r.erase("clip"); });
  EXPECT_NE(run({"zimage-text", "--dump", noClip.string(), "--prompt-file", prompt}, 1).find("\"clip\""), std::string::npos);
}

TEST_F(ZImageDump, TheForwardStageComparesTheFixedNamesOfCallZeroOnly) {
  const std::string first = run({"zimage-forward", "--dump", dump.string()});
  EXPECT_NE(first.find("loaded zit/z_image_turbo_bf16.safetensors in "), std::string::npos) << first;
  EXPECT_NE(first.find("call 0 (sigma 1.000000): "), std::string::npos);
  // The dump also holds layer30_out, which must not show up here, since the stage goes by its own
  // list of names.
  EXPECT_EQ(compared(first), (std::vector<std::string>{"context_refiner0_out", "context_refiner1_out",
                                                       "noise_refiner0_in", "noise_refiner0_out", "noise_refiner1_out",
                                                       "layer00_in", "layer00_out", "layer01_out", "output"}));
  for (const auto& name : compared(first)) EXPECT_TRUE(agrees(first, name)) << name;
  const std::string second = run({"zimage-forward", "--dump", dump.string(), "--call", "1"});
  EXPECT_NE(second.find("call 1 (sigma 0.954545): "), std::string::npos) << second;
  // Blocks were recorded for call 0 only, so the output is all that can be compared for call 1.
  EXPECT_EQ(compared(second), std::vector<std::string>{"output"});
  EXPECT_TRUE(agrees(second, "output"));
  EXPECT_NE(run({"zimage-forward", "--dump", dump.string(), "--call", "x"}, 1).find("--call: not a number: x"),
            std::string::npos);
  // 2 is a valid number, but the dump has only calls 0 and 1, so the error names the file that
  // can't be found.
  EXPECT_NE(run({"zimage-forward", "--dump", dump.string(), "--call", "2"}, 1).find("call02.safetensors"), std::string::npos);
}

TEST_F(ZImageDump, TheSampleStageAgreesAndSavesTheBatchAxis) {
  const fs::path saved = installed->dir / "latent.safetensors";
  const std::string out = run({"zimage-sample", "--dump", dump.string(), "--save", saved.string()});
  // Eight steps need nine sigmas, as each step runs from one to the next. The noise is made again
  // from the seed in run.json and must match bit for bit.
  EXPECT_NE(out.find("  sigmas: 9, identical\n  noise: [1, 16, 32, 32], identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("step 1/8 sigma 1.000000\n  x: "), std::string::npos);
  EXPECT_NE(out.find("step 8/8 sigma 0.300000\n"), std::string::npos);
  EXPECT_TRUE(agrees(out, "x") && agrees(out, "denoised") && agrees(out, "final")) << out;
  // The saved latent keeps the leading axis of size 1, as the dump's own final latent does.
  EXPECT_EQ(Ideogram4Parity::readArrays(saved.string()).at("latent").sizes(), (std::vector<int64_t>{1, 16, 32, 32}));

  // Another seed and a shorter list of sigmas must both be reported as mismatches without stopping
  // the stage.
  const fs::path perturbed = edited("perturbed", [](nlohmann::json& r) {
    r["seed"] = 8;
    r["sigmas"] = {1.0, 0.5, 0.9};
  });
  const std::string other = run({"zimage-sample", "--dump", perturbed.string()});
  const std::string ours = Ideogram4Parity::floatList(zimage::ZImageSampler::sigmas(8, 3.0f));
  // The largest difference is in the second entry, our 0.95454544 against 0.5. The lengths 9 and 3
  // are printed because only the shared entries can be compared.
  EXPECT_NE(other.find("  sigmas: MISMATCH, max difference 0.45454544 (9 vs 3): " + ours + "\n"), std::string::npos)
      << other;
  EXPECT_NE(other.find("  noise: MISMATCH, max difference "), std::string::npos);
  EXPECT_NE(other.find("step 8/8 sigma "), std::string::npos);  // our 8 steps still run
  // The generator takes an unsigned seed, so -1 has to end in an error that names the field.
  const fs::path negative = edited("negative", [](nlohmann::json& r) { r["seed"] = -1; });
  EXPECT_NE(run({"zimage-sample", "--dump", negative.string()}, 1).find("seed"), std::string::npos);
}

}  // namespace
}  // namespace velmora

// h3-image-parity on dumps our own stages wrote from the tiny image files: every stage agrees with
// itself, and edited copies give the mismatch lines and the dump errors.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Support/NumberText.hpp"
#include "velmora/H3ImageDump.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agrees;

// The lines of `out` that start with one of the prefixes, in order, timings left out.
std::vector<std::string> outline(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    const size_t cut = line.find(" in ");
    // Indented lines are cut at the colon alone, others at the colon or at " in ", whichever is
    // first. A missing mark is npos, the largest value, so min picks the other, and with neither
    // the whole line stays. "sampled in 2 s" becomes "sampled".
    lines.push_back(line.rfind("  ", 0) == 0 ? line.substr(0, colon) : line.substr(0, std::min(colon, cut)));
  }
  return lines;
}

struct MiniMaxDump {
  using Installed = test::InstalledH3Image;
  static void write(const Installed& installed, const fs::path& dump) { test::writeH3ImageDump(installed, dump, false); }
};
struct PH3Dump {
  using Installed = test::InstalledH3Image;
  static void write(const Installed& installed, const fs::path& dump) {
    // The picture has to be on disk before the dump is written, as its references are loaded by
    // path; run.json keeps the same path.
    fixtures::writeBytes(installed.dir / "ref.png", fixtures::encodePNG(fixtures::testPicture(40, 24)));
    test::writeH3ImageDump(installed, dump, true, {(installed.dir / "ref.png").string()});
  }
};
using H3ImageParityMiniMax = test::DumpSuite<MiniMaxDump>;
using H3ImageParityPH3 = test::DumpSuite<PH3Dump>;

TEST_F(H3ImageParityMiniMax, EveryStageAgreesInOrder) {
  const std::string out = run({"h3-image-parity", "--dump", dump.string()});
  // The text checks come before the model is loaded, and decoding comes last. Three sigmas give
  // two calls, and the block lines appear under call 0 only, as the traced states were taken from
  // its inputs.
  EXPECT_EQ(outline(out),
            (std::vector<std::string>{"text", "  context", "  token tags", "loaded h3-image/minimax_h3_image_pruned_int8_convrot.safetensors (int8)",
                                      "  layout", "  sigmas", "  noise", "call 0 (sigma 1.000000)", "  block 0 in",
                                      "  block 0 out", "  block 1 out", "  output", "call 1 (sigma 0.550000)", "  output",
                                      "sampled", "  final latent", "decoded [64, 64, 3]", "  image"}))
      << out;
  for (const char* name : {"context", "block 0 in", "block 0 out", "block 1 out", "output", "final latent"}) {
    EXPECT_TRUE(agrees(out, name)) << name << "\n" << out;
  }
  for (const char* line : {"  token tags: identical\n", "  sigmas: 3, identical\n", "  noise: [1, 24, 1, 4, 4], identical\n",
                           "  image: mean abs diff 0.000 / 255, max 0, 0.00% of bytes differ by more than 2\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_NE(out.find(" rows, as ComfyUI's\n"), std::string::npos) << out;
}

TEST_F(H3ImageParityMiniMax, OneCallAndEditedCopiesGiveTheirLines) {
  // Call 1 has no traced states, so no block line may appear.
  std::string out = run({"h3-image-parity", "--dump", dump.string(), "--stage", "forward", "--call", "1"});
  EXPECT_EQ(test::count(out, "call "), 1u);
  EXPECT_NE(out.find("call 1 (sigma "), std::string::npos);
  EXPECT_EQ(out.find("block "), std::string::npos);

  // With two recorded sigmas our grid is rebuilt for one step, 1.0 to 0.0, and the edit to 0.5
  // shows as a difference of 0.5 at the second entry. Seed 6 redraws noise that the dump drew with
  // 5, and 99 is not the sequence length the layout gives.
  const fs::path other = edited("other", [](json& r) {
    r["sigmas"] = {1.0, 0.5};
    r["layout"]["seq_len"] = 99;
    r["args"]["seed"] = 6;
  });
  out = run({"h3-image-parity", "--dump", other.string(), "--stage", "forward"});
  EXPECT_NE(out.find("  sigmas: MISMATCH, max difference 0.5 (2 vs 2): [1.0, 0.0] vs [1.0, 0.5]\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("  layout: MISMATCH, "), std::string::npos);
  EXPECT_NE(out.find(" rows vs 99\n"), std::string::npos);
  EXPECT_NE(out.find("  noise: MISMATCH, max difference "), std::string::npos);
  // The call files are still both there; the length of the sigma list decides how many are
  // replayed.
  EXPECT_EQ(test::count(out, "call "), 1u) << "two sigmas replay one call";

  // decode runs under its own name and under "all", and only with the image's shape.
  EXPECT_EQ(run({"h3-image-parity", "--dump", edited("shapeless", [](json& r) { r.erase("image_u8_shape"); }).string(),
                 "--stage", "decode"}),
            "");
  out = run({"h3-image-parity", "--dump", dump.string(), "--stage", "decode", "--out", (dump / "ours.png").string()});
  EXPECT_NE(out.find("  image: mean abs diff 0.000 / 255"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dump / "ours.png"));
  // A stage name that matches nothing is not an error: the run succeeds and prints nothing.
  EXPECT_EQ(run({"h3-image-parity", "--dump", dump.string(), "--stage", "none"}), "");
}

TEST_F(H3ImageParityMiniMax, MalformedDumpsAreRefusedNamingWhatIsWrong) {
  // edit changes run.json and files, when not null, changes other files of the copy; extra is
  // appended to the command line, and message need only be a part of the error text.
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::function<void(const fs::path&)> files;
    std::vector<std::string> extra;
    std::string message;
  };
  // In the huge case the first side is 2 to the power 62, and times 4 that is 2 to the power 64,
  // which wraps to 0 in 64 bits, so the size check has to notice the overflow itself. The image
  // case sets the 5 bytes of "short" against 64 * 64 * 3 = 12288.
  const std::vector<Case> cases{
      {"noargs", [](json& r) { r.erase("args"); }, nullptr, {}, "run.json \"args\" is not an object"},
      {"negative", [](json& r) { r["args"]["seed"] = -2; }, nullptr, {}, "run.json args \"seed\" is negative: -2"},
      {"nomodel", [](json& r) { r["args"].erase("model"); }, nullptr, {}, "run.json args has no \"model\""},
      {"nosigmas", [](json& r) { r["sigmas"] = "1, 0"; }, nullptr, {}, "run.json \"sigmas\" is not a list of numbers"},
      {"nolatent", [](json& r) { r["refs"] = {{{"kind", "image"}}}; }, nullptr, {}, "ref0_latent"},
      {"flat", [](json&) {},
       [](const fs::path& d) {
         test::saveArrays(d / "noise.safetensors", {{"video", at::zeros({24, 4, 4})}});
       },
       {"--stage", "forward"}, "has fewer than five dimensions"},
      {"call", [](json&) {}, nullptr, {"--stage", "forward", "--call", "x"}, "--call: not a number: x"},
      {"image", [](json&) {}, [](const fs::path& d) { std::ofstream(d / "image.u8") << "short"; }, {"--stage", "decode"},
       "image.u8 holds 5 bytes, \"image_u8_shape\" [64, 64, 3] needs 12288"},
      {"huge", [](json& r) { r["image_u8_shape"] = {4611686018427387904, 4, 1}; }, nullptr, {"--stage", "decode"},
       "\"image_u8_shape\" is too large"},
      {"nantime", [](json&) {},
       [](const fs::path& d) {
         // The other arrays are read and written back, so the timestep is the only thing wrong
         // with the file.
         auto call = Ideogram4Parity::readArrays((d / "call00.safetensors").string());
         call["timestep"] = at::full({1}, NAN);
         test::saveArrays(d / "call00.safetensors", call);
       },
       {"--stage", "forward", "--call", "0"}, "call00.safetensors \"timestep\" holds nan at 0, not a finite time"},
  };
  for (const auto& c : cases) {
    const fs::path copy = edited(c.name, c.edit, c.files);
    const std::string err = run(test::joined({"h3-image-parity", "--dump", copy.string()}, c.extra), 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
  // Refused before any model, so in process: a side below 0 is no shape to skip, a sigma past
  // 32 bits no time.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> early{
      {[](json& r) { r["image_u8_shape"] = {-1, 64, 3}; }, "run.json \"image_u8_shape\" holds -1, not a size of 0 or more"},
      {[](json& r) { r["sigmas"] = {1e300, 0}; }, "run.json \"sigmas\" holds inf at 0, not a finite time"},
  };
  for (size_t i = 0; i < early.size(); ++i) {
    const std::string copy = edited("early" + std::to_string(i), early[i].first).string();
    // The thrown message is compared whole here, not searched for a part. 1e300 is a valid double
    // in JSON but becomes infinity as a float, which is why the message says inf.
    EXPECT_EQ(fixtures::errorText([&] { runH3ImageParity({"--dump", copy, "--stage", "decode"}); }), early[i].second);
  }
}

TEST_F(H3ImageParityPH3, EveryStageAgreesTeacherForced) {
  // With nine sigmas there are eight steps, numbered 0 to 7, and each is fed the recorded input,
  // so a difference in one step cannot carry into the next.
  const std::string out = run({"h3-image-parity", "--dump", dump.string()});
  for (const char* name : {"context", "ref 0 vision pixels", "ref 0 vae pixels", "ref 0 latent (from ComfyUI's pixels)",
                           "block 0 in", "block 1 out", "output", "audio output", "step 0 output", "step 7 output",
                           "final latent"}) {
    EXPECT_TRUE(agrees(out, name)) << name << "\n" << out;
  }
  EXPECT_NE(out.find("  lora: h3/p-h3-image_lora_bf16.safetensors x1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  sigmas: 9, identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  noise: [1, 24, 1, 4, 4], identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  (teacher-forced: each step on ComfyUI's input)\n"), std::string::npos);
  EXPECT_EQ(test::count(out, "call "), 8u);
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  EXPECT_LT(out.find("  ref 0 latent"), out.find("loaded h3/"));
  EXPECT_LT(out.find("sampled in "), out.find("  image: mean abs diff 0.000 / 255, max 0, 0.00%"));

  // Copies the dump with a new timestep in call 0 and leaves its other tensors alone, so only the
  // sigma comparison should change.
  const auto retimed = [&](const std::string& name, float timestep) {
    return edited(name, [](json&) {}, [&](const fs::path& d) {
      auto call = Ideogram4Parity::readArrays((d / "call00.safetensors").string());
      call["timestep"] = at::full({1}, timestep);
      test::saveArrays(d / "call00.safetensors", call);
    });
  };
  // The sampler's own first sigma, as call 0 recorded it.
  const float first =
      Ideogram4Parity::readArrays((dump / "call00.safetensors").string()).at("timestep")[0].item<float>() / 1000;
  // One less in the timestep is 0.001 less in sigma, enough to differ at the six decimals printed.
  // The expected text repeats the division by 1000 in float so that it rounds the same way.
  const std::string off = run({"h3-image-parity", "--dump", retimed("t998", first * 1000 - 1).string(), "--stage", "sample"});
  EXPECT_NE(off.find("  step 0 sigma MISMATCH: " + support::formatFixed(first, 6) + " vs " +
                     support::formatFixed((first * 1000 - 1) / 1000, 6) + "\n"),
            std::string::npos) << off;
  // The control case: the file is rewritten with an unchanged value, so multiplying and dividing
  // by 1000 must not be reported as a difference.
  EXPECT_EQ(run({"h3-image-parity", "--dump", retimed("t999", first * 1000).string(), "--stage", "sample"})
                .find("sigma MISMATCH"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora

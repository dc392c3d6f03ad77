/*
 * Checks that refined text can be saved as a safetensors file with a JSON sidecar and later loaded
 * in place of being computed. Pair holds the inputs, a scratch path and a counted compute
 * callback, and the environment handed to shared::resolve decides whether a call saves, loads or
 * passes the result through. A load needs an earlier save with the same identity, tags, shapes and
 * raw input, so the tests save first and then vary one condition at a time. The last test takes
 * the same route through whole renders and compares their latents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3SharedText.hpp"
#include "velmora/H3/H3SharedTextCheck.hpp"
#include "velmora/H3RenderSuite.hpp"

namespace fs = std::filesystem;
namespace shared = velmora::H3SharedText;

using fixtures::errorText;

namespace {

// One set of matching inputs: three rows of raw, a tag for each row, and three rows of BFloat16
// text whose 8 columns equal the default width. Members are initialised in declaration order, so
// dir has to stay ahead of path.
struct Pair {
  fixtures::ScratchDir dir;
  std::string path = (dir / "text/shared.safetensors").string();
  at::Tensor raw = at::rand({3, 4});
  std::vector<int> tags{1, 0, 1};
  at::Tensor text = at::rand({3, 8}).to(at::kBFloat16);
  std::vector<std::string> lines;
  int computed = 0;
  // The callback holds a pointer to this Pair, so the Pair must stay where it is for as long as
  // the callback is used.
  std::function<void(const std::string&)> say() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  shared::Environment saving(const std::string& id = "run") const {
    return {{"VELMORA_H3_TEXT_SAVE", path}, {"VELMORA_H3_TEXT_ID", id}};
  }
  shared::Environment loading(const std::string& id = "run") const {
    return {{"VELMORA_H3_TEXT_LOAD", path}, {"VELMORA_H3_TEXT_ID", id}};
  }
  // The comma expression counts the call and then yields text, so computed tells whether a result
  // was refined or came from the file.
  at::Tensor resolve(const shared::Environment& environment, const at::Tensor& r, int64_t width = 8) {
    return shared::resolve(r, tags, width, environment, [this] { return ++computed, text; }, say());
  }
};

}  // namespace

TEST(H3SharedText, TheSelfCheckPasses) {
  std::vector<std::string> lines;
  velmora::H3SharedTextCheck::run([&](const std::string& line) { lines.push_back(line); });
  // The same line opens the h3-metal-check output, so a change of wording has to be made in both
  // tests.
  EXPECT_EQ(lines, std::vector<std::string>{"H3 shared refined text round-trip, mismatch and overwrite checks PASS"});
}

TEST(H3SharedText, WhatSwitchesItOn) {
  // A save or load path switches sharing on by being present, even when empty. Capture-only does
  // so with "1" but not with "0" or "true", and an identity by itself does nothing.
  EXPECT_FALSE(shared::active({}));
  EXPECT_FALSE(shared::active({{"VELMORA_H3_TEXT_CAPTURE_ONLY", "0"}, {"VELMORA_H3_TEXT_ID", "x"}}));
  EXPECT_FALSE(shared::active({{"VELMORA_H3_TEXT_CAPTURE_ONLY", "true"}}));
  EXPECT_TRUE(shared::active({{"VELMORA_H3_TEXT_CAPTURE_ONLY", "1"}}));
  EXPECT_TRUE(shared::active({{"VELMORA_H3_TEXT_SAVE", ""}}));
  EXPECT_TRUE(shared::active({{"VELMORA_H3_TEXT_LOAD", "p"}}));
  // Inactive: compute's result untouched, whatever its shape.
  Pair p;
  // A flat float tensor would not pass as refined text when saving, so getting it back shows that
  // the inactive path checks nothing.
  p.text = at::ones({7});
  EXPECT_TRUE(p.resolve({}, p.raw).equal(p.text));
  EXPECT_EQ(p.computed, 1);
}

TEST(H3SharedText, SavedTextLoadsBitForBitWithoutComputing) {
  Pair p;
  EXPECT_TRUE(p.resolve(p.saving(), p.raw).equal(p.text));
  EXPECT_EQ(p.computed, 1);
  EXPECT_TRUE(fs::exists(p.path + ".json"));
  // The partial name must be gone once the save has finished, leaving the tensors and the sidecar.
  EXPECT_FALSE(fs::exists(p.path + ".partial.safetensors"));
  const at::Tensor loaded = p.resolve(p.loading(), p.raw);
  // Still 1 from the save: the load did not call compute.
  EXPECT_EQ(p.computed, 1);
  EXPECT_EQ(loaded.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(loaded.equal(p.text));
  EXPECT_EQ(p.lines, (std::vector<std::string>{"shared refined text saved: " + p.path,
                                               "shared refined text loaded and validated: " + p.path}));
}

TEST(H3SharedText, RefusalsAndTheirMessages) {
  const std::string usage = "shared text requires exactly one save/load path, identity and matching tags";
  const std::string mismatch = "shared text identity, tag, shape or dtype mismatch";
  Pair p;
  // This save gives the load cases a valid pair to disagree with and the last case a destination
  // that already exists.
  p.resolve(p.saving(), p.raw);
  // Tensor handles share storage, so without the clone the nudge would change p.raw too and the
  // two would still match.
  at::Tensor nudged = p.raw.clone();
  // Moves one element to the next float up. The values from rand are below 1, so stepping towards
  // 2 does change it, and the refusal shows that raw is compared exactly, without a tolerance.
  nudged[1][2] = std::nextafter(nudged[1][2].item<float>(), 2.0f);
  struct Case {
    std::string name;
    shared::Environment environment;
    at::Tensor raw;
    int64_t width;
    std::string message;
  } cases[] = {
      {"both paths", {{"VELMORA_H3_TEXT_SAVE", "a"}, {"VELMORA_H3_TEXT_LOAD", "b"}, {"VELMORA_H3_TEXT_ID", "i"}},
       p.raw, 8, usage},
      {"no identity", {{"VELMORA_H3_TEXT_LOAD", p.path}}, p.raw, 8, usage},
      {"empty identity", p.loading(""), p.raw, 8, usage},
      {"capture only", {{"VELMORA_H3_TEXT_CAPTURE_ONLY", "1"}, {"VELMORA_H3_TEXT_ID", "i"}}, p.raw, 8, usage},
      {"flat raw", p.loading(), p.raw.flatten(), 8, usage},
      {"other identity", p.loading("other"), p.raw, 8, mismatch},
      {"other dtype", p.loading(), p.raw.to(at::kDouble), 8, mismatch},
      {"other width", p.loading(), p.raw, 6, mismatch},
      {"nudged raw", p.loading(), nudged, 8, "shared text raw input differs or text is nonfinite"},
      {"existing destination", p.saving(), p.raw, 8, "shared text destination exists"},
  };
  // The usage cases fail on the request itself, while the mismatch cases get as far as comparing
  // it with the stored pair.
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { p.resolve(c.environment, c.raw, c.width); }), c.message) << c.name;
  // The one call belongs to the first save, so none of the refusals computed anything, the
  // existing destination included.
  EXPECT_EQ(p.computed, 1);
  // Still one tag for each row, so the request is well formed and fails on the tag values instead
  // of with the usage message.
  p.tags = {1, 1, 1};
  EXPECT_EQ(errorText([&] { p.resolve(p.loading(), p.raw); }), mismatch);

  // A sidecar alone blocks a save before anything is computed.
  Pair q;
  // An ofstream doesn't create folders, so the parent must exist before the sidecar is written by
  // hand.
  fs::create_directories(fs::path(q.path).parent_path());
  std::ofstream(q.path + ".json") << "{}";
  EXPECT_EQ(errorText([&] { q.resolve(q.saving(), q.raw); }), "shared text destination exists");
  EXPECT_EQ(q.computed, 0);
  fs::remove(q.path + ".json");
  // With the sidecar gone the save gets past the destination check, and the float32 result of
  // compute is what it refuses. No file may be left at the path.
  q.text = q.text.to(at::kFloat);
  EXPECT_EQ(errorText([&] { q.resolve(q.saving(), q.raw); }), "invalid refined text");
  EXPECT_FALSE(fs::exists(q.path));
  // A stored text that is not finite, and metadata that is not an object.
  fixtures::TinyCheckpoint()
      .add("raw", q.raw)
      .add("tags", at::tensor(std::vector<int32_t>{1, 0, 1}, at::kInt))
      .add("text", at::full({3, 8}, NAN).to(at::kBFloat16))
      .write(q.path);
  // Identity, tags, raw, shapes and dtypes all match the request, so the load reaches the last
  // check and the NaN text is the cause of the error.
  std::ofstream(q.path + ".json") << R"({"identity":"run"})";
  EXPECT_EQ(errorText([&] { q.resolve(q.loading(), q.raw); }), "shared text raw input differs or text is nonfinite");
  // Valid JSON of the wrong kind; the tensors next to it are unchanged.
  std::ofstream(q.path + ".json", std::ios::trunc) << "[]";
  EXPECT_EQ(errorText([&] { q.resolve(q.loading(), q.raw); }), "shared text metadata must be an object");
}

namespace velmora {

using H3SharedTextRender = test::H3RenderSuite;

// Through whole renders: a capture-only run writes the pair and nothing else, and a render that
// loads it samples what a render refining its own text samples.
TEST_F(H3SharedTextRender, ACapturedTextRendersTheSameLatentsInTheNextRender) {
  fixtures::ScratchDir out;
  const std::string pair = (out / "text.safetensors").string();
  fixtures::ScopedEnvironment environment;
  environment.set("VELMORA_H3_TEXT_SAVE", pair);
  environment.set("VELMORA_H3_TEXT_ID", "fox");
  environment.set("VELMORA_H3_TEXT_CAPTURE_ONLY", "1");
  const auto captured = render(args(out / "c"));
  test::expectInOrder(captured.out, {"loaded DiT (", "shared refined text saved: " + pair + "\n",
                                     "shared text capture complete; no main diffusion blocks executed\n"});
  EXPECT_EQ(captured.out.find("sampled in "), std::string::npos) << captured.out;
  EXPECT_TRUE(fs::exists(pair));
  // The run creates its output folder but leaves it empty, because the captured pair goes to its
  // own path.
  EXPECT_TRUE(fs::is_empty(out / "c"));

  // Save has to be cleared before load is set, since having both is refused. The identity stays
  // "fox", because the load compares it with the one saved.
  environment.set("VELMORA_H3_TEXT_SAVE", std::nullopt);
  environment.set("VELMORA_H3_TEXT_CAPTURE_ONLY", std::nullopt);
  environment.set("VELMORA_H3_TEXT_LOAD", pair);
  const auto loaded = render(args(out / "l"));
  EXPECT_NE(loaded.out.find("shared refined text loaded and validated: " + pair + "\n"), std::string::npos)
      << loaded.out;
  // With no path left in the environment the third render refines its own text and becomes the
  // reference.
  environment.set("VELMORA_H3_TEXT_LOAD", std::nullopt);
  environment.set("VELMORA_H3_TEXT_ID", std::nullopt);
  render(args(out / "r"));
  // The three renders differ in their output folder and text source, so the latents are compared
  // for exact equality, without a tolerance.
  const auto latents = [&](const char* run) { return core::loadSafeTensors(out / run / "latents.safetensors").tensors; };
  for (const char* name : {"video", "audio"})
    EXPECT_TRUE(at::equal(latents("l").at(name).array, latents("r").at(name).array)) << name;
}

}  // namespace velmora

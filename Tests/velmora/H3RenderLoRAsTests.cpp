/*
 * Checks what applyUserLoRAs and attachPDD do to a tower: which LoRA groups it ends up with,
 * whether it holds the PDD bank, and which lines or refusals come out. A Tower writes a tiny
 * checkpoint and loads it; a PDD is then made from that tower's spec, since its file and reference
 * folder have to match the tower. Both functions also undo earlier work, so some tests call them
 * on a tower that is already patched and look for what must be gone.
 */
#include <gtest/gtest.h>


#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3PDD.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"

using fixtures::randomTensor;
using h3::H3Transformer;
namespace render = velmora::H3Render;

using fixtures::errorText;

namespace {

struct Tower {
  fixtures::ScratchDir dir;
  fixtures::TinyH3Transformer spec;
  std::unique_ptr<H3Transformer> model;
  explicit Tower(fixtures::TinyH3Transformer tiny = {}) : spec(tiny) {
    const std::string path = (dir / "dit.safetensors").string();
    spec.write(path);
    model = std::make_unique<H3Transformer>(path, core::Int8Storage::resident);
  }
  // A LoRA file with one factor of each rank on successive targets.
  std::string lora(const std::string& name, const std::vector<int64_t>& ranks) const {
    fixtures::TinyCheckpoint file;
    // Targets are taken in order from index 8 on, so files made here overlap: one with three ranks
    // covers 8 to 10, and one with a single rank covers 8 again.
    const auto targets = model->loraTargets();
    for (size_t i = 0; i < ranks.size(); ++i) {
      const auto layer = model->loraLayer(targets[i + 8]);
      // The factors are rank × in and out × rank, with sizes read from the real layer, so B times
      // A has the shape of its weight.
      file.add(targets[i + 8] + ".lora_A.weight", randomTensor({ranks[i], layer->inFeatures()}, at::kFloat, i) * 0.01);
      file.add(targets[i + 8] + ".lora_B.weight", randomTensor({layer->outFeatures(), ranks[i]}, at::kFloat, i) * 0.01);
    }
    file.write(dir / name);
    return (dir / name).string();
  }
  bool hasGroup(const std::string& tag) const { return model->loraGroups().count(tag) > 0; }
};

// Every line said, each with its line feed.
struct Lines {
  std::string text;
  // The sink points back to this object, which must outlive it. Lines().sink() works as an
  // argument because the temporary lasts until the end of the full call expression.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { text += line + "\n"; };
  }
};

fixtures::TinyH3Transformer towerSpec(uint64_t seed, fixtures::TinyH3Transformer::Time time = {}) {
  fixtures::TinyH3Transformer tiny;
  tiny.seed = seed;
  tiny.time = time;
  return tiny;
}

// A PDD file, its bank and the reference folder of the tower.
struct PDD {
  fixtures::ScratchDir dir;
  std::string references = (dir / "h3_pdd").string();
  std::shared_ptr<h3::H3PDD> bank;
  std::optional<core::LoRAFile> file;
  PDD(const Tower& tower, fixtures::TinyH3PDD tiny, float strength = 1.0f, const std::string& towerName = "ref2va") {
    tiny.tower = tower.spec;
    const std::string path = (dir / "pdd.safetensors").string();
    tiny.write(path);
    // The references come from this tower's own spec, which puts its distance to towerName at
    // about zero.
    fixtures::writeH3PDDReferences(references, tower.spec, towerName);
    file.emplace(path, strength, H3Transformer::loraTargets(50, 2));
    bank = std::make_shared<h3::H3PDD>(*file, std::nullopt, 1.0f);
  }
  std::string attach(H3Transformer& dit, const std::string& check = "error") const {
    Lines out;
    render::attachPDD(bank, file, dit, check, out.sink(), references);
    return out.text;
  }
};

// Cuts out what stands between the first " tower (" and the next closing bracket; 8 is the length
// of that search text. Output with the warning doesn't suit it, since there the first match is
// "(--pdd-check warn)".
std::string distances(const std::string& text) {
  const auto open = text.find(" tower (");
  return text.substr(open + 8, text.find(')', open) - open - 8);
}

}  // namespace

TEST(H3RenderLoRAs, UserFilesAreOneGroupWithALinePerFile) {
  Tower tower;
  const std::string a = tower.lora("a.safetensors", {16, 32, 16}), b = tower.lora("b.safetensors", {4});
  Lines out;
  // Ranks 16, 32 and 16 print as 16/32: each distinct rank once.
  render::applyUserLoRAs({{a, 0.5f}, {b, 1.0f}}, *tower.model, out.sink());
  EXPECT_EQ(out.text,
            "  lora a.safetensors x0.5: 3 modules, rank 16/32\n"
            "  lora b.safetensors x1.0: 1 modules, rank 4\n");
  EXPECT_TRUE(tower.hasGroup("user"));

  Lines none;
  // An empty list still has work to do: it takes the earlier user group off.
  render::applyUserLoRAs({}, *tower.model, none.sink());
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(tower.hasGroup("user"));
  // The first file is good and the second is missing; the tower must not be left with the first
  // alone.
  EXPECT_NE(errorText([&] { render::applyUserLoRAs({{a, 1.0f}, {tower.dir.path().string() + "/gone", 1.0f}}, *tower.model); }),
            "no error");
  EXPECT_FALSE(tower.hasGroup("user"));
}

TEST(H3RenderLoRAs, PDDChecksTheTowerRebasesTheTrunkAndHandsOverTheHeads) {
  Tower tower;
  PDD pdd(tower, {});
  const std::string out = pdd.attach(*tower.model);
  const std::string d = distances(out);
  EXPECT_EQ(d.rfind("fl2va ", 0), 0u) << d;
  EXPECT_NE(d.find(", ref2va 0.00"), std::string::npos) << d;
  // The distances are cut from the output and put back, while the rest is compared exactly. Eight
  // steps of 4 blocks make up the 32-step grid. The first sigma is written out as 1.000000, so the
  // loop begins at bounds[1].
  EXPECT_EQ(out, "  pdd: ref2va tower (" + d + ")\n" +
                     "  pdd: trunk LoRA, 5 modules x1.0, adaLN on the ref2va curve basis\n"
                     "  pdd: 8 steps, blocks 4,4,4,4,4,4,4,4 of a 32-step grid, heads x1.0, sigmas 1.000000, " +
                     [&] {
                       std::string s;
                       for (size_t i = 1; i < pdd.bank->bounds.size(); ++i) {
                         char v[32];
                         std::snprintf(v, sizeof v, "%.6f", pdd.bank->bounds[i]);
                         s += (i > 1 ? ", " : "") + std::string(v);
                       }
                       return s;
                     }() + "\n");
  EXPECT_EQ(tower.model->pdd, pdd.bank);
  EXPECT_TRUE(tower.hasGroup("pdd"));

  // The next render without PDD takes both off.
  render::attachPDD(nullptr, std::nullopt, *tower.model, "error", Lines().sink());
  EXPECT_FALSE(tower.hasGroup("pdd"));
  EXPECT_EQ(tower.model->pdd, nullptr);
}

TEST(H3RenderLoRAs, PDDOfTheOtherTowerIsRefusedUnlessWarned) {
  Tower tower;
  fixtures::TinyH3PDD other;
  other.partition = "fl2va";
  PDD pdd(tower, other);
  EXPECT_EQ(errorText([&] { pdd.attach(*tower.model); }),
            "--pdd: pdd.safetensors is for fl2va, but this DiT is the ref2va tower. fl2va with the ref2va file is the "
            "stock graphs' voice-timbre mode; pass --pdd-check warn to allow it");
  // The refusal must leave neither the bank nor the trunk group behind.
  EXPECT_EQ(tower.model->pdd, nullptr);
  EXPECT_FALSE(tower.hasGroup("pdd"));
  const std::string out = pdd.attach(*tower.model, "warn");
  EXPECT_EQ(out.rfind("  pdd: warning: pdd.safetensors is for fl2va, but this DiT is the ref2va tower (--pdd-check "
                      "warn)\n  pdd: ref2va tower (",
                      0),
            0u)
      << out;
  EXPECT_EQ(tower.model->pdd, pdd.bank);
}

TEST(H3RenderLoRAs, PDDStrengthZeroSkipsTheTrunkButKeepsTheHeads) {
  Tower tower;
  PDD pdd(tower, {}, 0.0f);
  // As an earlier render may have left it.
  tower.model->applyLoRAs({core::LoRAFile(tower.lora("old.safetensors", {4}), 1.0f, tower.model->loraTargets())}, "pdd");
  ASSERT_TRUE(tower.hasGroup("pdd"));
  const std::string out = pdd.attach(*tower.model);
  EXPECT_NE(out.find("\n  pdd: trunk LoRA skipped (strength 0: the DiT must have it baked in)\n  pdd: 8 steps"),
            std::string::npos)
      << out;
  // Strength 0 leaves the trunk out, but the group of the earlier render must still go, or the old
  // trunk would go on acting under the new heads.
  EXPECT_FALSE(tower.hasGroup("pdd"));
  EXPECT_EQ(tower.model->pdd, pdd.bank);
}

TEST(H3RenderLoRAs, PDDRefusalsNameTheirCause) {
  {
    // References of other towers: neither is close.
    Tower tower, stranger(towerSpec(5));
    PDD pdd(stranger, {});
    PDD mine(tower, {});
    // The bank and file fit this tower while the reference folder belongs to the stranger, so
    // neither distance is small enough.
    const std::string text = errorText([&] { render::attachPDD(mine.bank, mine.file, *tower.model, "error", Lines().sink(), pdd.references); });
    EXPECT_EQ(text.rfind("--pdd: this DiT is neither stock tower (video_out distance fl2va ", 0), 0u) << text;
    EXPECT_NE(text.find("); PDD Acc is trained on the plain fl2va / ref2va trunks"), std::string::npos) << text;
  }
  {
    // A bank made for a tower of another width fails at attach, not in the first forward.
    Tower tower;
    fixtures::TinyH3PDD narrow;
    // Heads of width 32 against the tower's 64 are caught by comparing shapes.
    narrow.headWidth = 32;
    PDD pdd(tower, narrow);
    EXPECT_EQ(errorText([&] { pdd.attach(*tower.model); }),
              "--pdd: pdd.safetensors: proj_out.weight holds heads of [16, 32], this DiT's video_out is [16, 64]");
    EXPECT_EQ(tower.model->pdd, nullptr);
  }
  {
    // A tower with a time embedder has no curve-form adaLN for the trunk.
    Tower tower(towerSpec(27, fixtures::TinyH3Transformer::Time::plain));
    PDD pdd(tower, {});
    EXPECT_EQ(errorText([&] { pdd.attach(*tower.model); }),
              "--pdd: this DiT has a time embedder, not PDD's curve-form adaLN (HyperFlow runs without PDD)");
    EXPECT_EQ(tower.model->pdd, nullptr);
  }
}

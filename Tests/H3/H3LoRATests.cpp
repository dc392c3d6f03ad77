/*
 * Tests how LoRA factors are loaded onto a tiny H3 tower, switched, stacked, merged and removed,
 * and how adaLN factors are rebased onto curve coordinates. Most tests write a small factor file,
 * apply it under a tag and compare layer objects or whole forward results with those taken before.
 * The tag and the VELMORA_LORA_MERGE variable together decide whether a layer is wrapped or its
 * weight is folded, so tests set or clear that variable before applying. H3AdalnBasis is found by
 * comparing the tower's curve table with basis files in a directory, and its rebase feeds the
 * tower's apply call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3AdalnBasis.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/LoRALinear.hpp"

using fixtures::randomTensor;
using fixtures::TinyCheckpoint;
using h3::H3AdalnBasis;
using h3::H3Layout;
using h3::H3Transformer;
using h3test::TinyTower;

namespace {

// Fixed seeds make each run see identical tensors, which the bitwise comparisons rely on. The text
// has five rows to match the layout's 5, and the audio's last size is its 3.
struct LoRAInputs {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  at::Tensor text = randomTensor({5, 64}, at::kBFloat16, 7);
  H3Layout layout{5, 2, 4, 4, 3};
  std::pair<at::Tensor, at::Tensor> run(H3Transformer& model) const {
    return model.forward(video, audio, 0.6f, {text, {1, 1, 0, 1, 0}, std::nullopt, std::nullopt}, layout, 1, 3, false);
  }
};

// Exact equality is wanted here, not closeness: removing or disabling a group must not leave even
// a rounding difference.
bool same(const std::pair<at::Tensor, at::Tensor>& a, const std::pair<at::Tensor, at::Tensor>& b) {
  return at::equal(a.first, b.first) && at::equal(a.second, b.second);
}

// A LoRA file over the named targets of the tower, rank 2 and alpha 2, with factor widths
// taken from the layers unless `inWidth` overrides them.
core::LoRAFile loraFile(const fixtures::ScratchDir& dir, const std::string& name, H3Transformer& model,
                        const std::vector<std::string>& targets, uint64_t seed, std::optional<int64_t> inWidth = {},
                        float strength = 1) {
  TinyCheckpoint file;
  // Each target consumes two seeds, so factors differ between layers while the same starting seed
  // reproduces the same file.
  for (const auto& t : targets) {
    const auto layer = model.loraLayer(t);
    // Only A depends on the override. B always fits the layer's output, so an override makes a
    // factor that is wrong in its input width alone.
    file.add(t + ".lora_A.weight", randomTensor({2, inWidth.value_or(layer->inFeatures())}, at::kFloat, seed++) * 0.1);
    file.add(t + ".lora_B.weight", randomTensor({layer->outFeatures(), 2}, at::kFloat, seed++) * 0.1);
    file.add(t + ".alpha", at::full({}, 2.0f));
  }
  const auto path = dir / name;
  file.write(path);
  return core::LoRAFile(path.string(), strength, model.loraTargets());
}

// With no exception the text is "no error", so a comparison with an expected message fails
// readably. Anything not derived from std::exception passes through.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(H3LoRA, TargetsInTheirOrderAndSlots) {
  TinyTower tower;
  const auto targets = tower->loraTargets();
  EXPECT_EQ(targets, H3Transformer::loraTargets(3, 2));
  // Two refiner blocks with 4 layers each and three main blocks with 5 make 8 + 15 = 23; the fifth
  // is the adaLN projection, which refiner blocks lack.
  ASSERT_EQ(targets.size(), 23u);
  EXPECT_EQ(targets.front(), "token_refiner.blocks.0.attn.qkv_proj");
  EXPECT_EQ(targets.back(), "blocks.2.adaln_proj.linear");
  EXPECT_EQ(tower->loraLayer("blocks.1.mlp.fc2"), tower->blocks[1].mlp.fc2);
  EXPECT_EQ(tower->loraLayer("token_refiner.blocks.1.attn.out_proj"), tower->refiner[1].attn.out);
  EXPECT_EQ(tower->loraLayer("blocks.0.adaln_proj.linear"), tower->blocks[0].adaln);
  // The tower has blocks 0 to 2, so index 3 is refused like an unknown name instead of yielding a
  // null layer.
  EXPECT_THROW(tower->loraLayer("blocks.3.mlp.fc1"), std::invalid_argument);
  EXPECT_THROW(tower->loraLayer("token_refiner.blocks.0.adaln_proj.linear"), std::invalid_argument);
  EXPECT_THROW(tower->loraLayer("layers.0.mlp.fc1"), std::invalid_argument);
}

TEST(H3LoRA, GroupsSwitchOffAndRemoveToTheBaseBitForBit) {
  // Merge mode would fold the "user" tag into the weights, leaving no group to switch off or
  // remove.
  unsetenv("VELMORA_LORA_MERGE");
  TinyTower tower;
  LoRAInputs in;
  const auto base = in.run(*tower);
  // Keeps the original layer object, so that the end of the test can check identity and not merely
  // equal weights.
  const core::LinearPtr fc1 = tower->blocks[0].mlp.fc1;
  const std::vector<std::string> targets{"blocks.0.mlp.fc1", "token_refiner.blocks.0.attn.qkv_proj",
                                         "blocks.2.attn.out_proj"};
  const auto first = loraFile(tower.dir, "a.safetensors", *tower, targets, 100);
  tower->applyLoRAs({first}, "user");
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"user", 3}}));
  const auto lora = in.run(*tower);
  EXPECT_FALSE(same(lora, base));
  // Switching off keeps the group loaded: the output returns to the base bit for bit, and
  // switching on again restores the LoRA result without the file.
  tower->setLoRAGroup("user", false);
  EXPECT_TRUE(same(in.run(*tower), base));
  tower->setLoRAGroup("user", true);
  EXPECT_TRUE(same(in.run(*tower), lora));
  // An unknown tag changes nothing and raises no error.
  tower->setLoRAGroup("nobody", false);
  EXPECT_TRUE(same(in.run(*tower), lora));

  // Applying the tag again replaces the group; another tag stacks on the same layer.
  const auto second = loraFile(tower.dir, "b.safetensors", *tower, {"blocks.0.mlp.fc1"}, 200);
  tower->applyLoRAs({second}, "user");
  // The first file covered three layers and the second covers one, so the count of 1 shows that
  // the other two were released.
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"user", 1}}));
  tower->applyLoRAs({first}, "pdd");
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"pdd", 3}, {"user", 1}}));
  const auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(tower->blocks[0].mlp.fc1);
  ASSERT_TRUE(wrapper);
  // blocks.0.mlp.fc1 is in both files, so a single wrapper carries both groups instead of one
  // wrapper around another.
  EXPECT_EQ(wrapper->groups().size(), 2u);
  tower->removeLoRAGroup("user");
  tower->removeLoRAGroup("absent");
  // Removing the last group must also take the wrapper away, not just empty it.
  tower->removeLoRAGroup("pdd");
  EXPECT_TRUE(tower->loraGroups().empty());
  EXPECT_EQ(tower->blocks[0].mlp.fc1, fc1);  // the very layer object that was there
  EXPECT_TRUE(same(in.run(*tower), base));
}

TEST(H3LoRA, MergeModeFoldsDenseLayersButNeverAdapters) {
  TinyTower tower;
  const auto file = loraFile(tower.dir, "a.safetensors", *tower, {"blocks.0.mlp.fc2", "blocks.1.mlp.fc2"}, 300);
  // Held across the merge because the expected weight is computed from it afterwards. That only
  // works if folding puts a new layer in place; a change to this weight itself would add the
  // factors twice in the expected value.
  const auto before = std::dynamic_pointer_cast<core::DenseLinear>(tower->blocks[0].mlp.fc2);
  ASSERT_TRUE(before) << "the tiny dense tower holds plain dense layers";
  // Only the exact value 1 turns merging on, so "true" still yields an ordinary group of two
  // layers.
  setenv("VELMORA_LORA_MERGE", "true", 1);
  tower->applyLoRAs({file}, "user");
  EXPECT_EQ(tower->loraGroups()["user"], 2);
  tower->removeLoRAGroup("user");
  setenv("VELMORA_LORA_MERGE", "1", 1);
  // Even with merging on, a tag other than "user" stays a removable group.
  tower->applyLoRAs({file}, "adapter");
  EXPECT_EQ(tower->loraGroups()["adapter"], 2);
  tower->removeLoRAGroup("adapter");
  tower->applyLoRAs({file}, "user");
  unsetenv("VELMORA_LORA_MERGE");
  // Folded layers are not listed as a group, as nothing remains that could be switched.
  EXPECT_TRUE(tower->loraGroups().empty());
  const auto after = std::dynamic_pointer_cast<core::DenseLinear>(tower->blocks[0].mlp.fc2);
  ASSERT_TRUE(after);
  const core::LoRAFactor& f = file.factors.at("blocks.0.mlp.fc2");
  // The sum is formed in float and cast back once, in that order, since adding in the weight's own
  // type could round differently and the comparison is exact.
  const at::Tensor want = (before->weight().to(at::kFloat) + at::matmul(f.b, f.a) * f.scale).to(before->weight().scalar_type());
  EXPECT_TRUE(at::equal(after->weight(), want));
  EXPECT_EQ(after->weight().scalar_type(), before->weight().scalar_type());
  tower->removeLoRAGroup("user");  // merged for good
  EXPECT_EQ(tower->blocks[0].mlp.fc2, after);
}

TEST(H3LoRA, FailuresNameTheProblemAndLeaveNoHalfGroup) {
  unsetenv("VELMORA_LORA_MERGE");
  TinyTower tower;
  const core::LinearPtr out0 = tower->blocks[0].attn.out;
  // The factor is 96 wide while the layer takes 64. Without a rebase operation the call has to
  // refuse it, and the message starts with the tag.
  const auto wide = loraFile(tower.dir, "wide.safetensors", *tower, {"blocks.0.adaln_proj.linear"}, 400, 96);
  EXPECT_EQ(errorText([&] { tower->applyLoRAs({wide}, "pdd"); }),
            "pdd: blocks.0.adaln_proj.linear: adaLN LoRA is 96 wide, the layer takes 64 curve coordinates, and this "
            "tower has no curve basis to rebase it");
  // blocks.0.attn.out_proj sorts before blocks.1.mlp.fc1, whose factor does not fit.
  const auto good = loraFile(tower.dir, "good.safetensors", *tower, {"blocks.0.attn.out_proj"}, 500);
  const auto bad = loraFile(tower.dir, "bad.safetensors", *tower, {"blocks.1.mlp.fc1"}, 600, 7);
  const auto fc1 = tower->loraLayer("blocks.1.mlp.fc1");
  const std::string rows = std::to_string(fc1->outFeatures());
  // Built from the layer's real sizes, so the expected text follows the tiny tower if its
  // dimensions change. This message starts with the file's path rather than the tag.
  const std::string message = bad.path + ": blocks.1.mlp.fc1: LoRA is [" + rows + ", 7], the layer is [" + rows + ", " +
                              std::to_string(fc1->inFeatures()) + "]";
  EXPECT_EQ(errorText([&] { tower->applyLoRAs({good, bad}, "user"); }), message);
  EXPECT_TRUE(tower->loraGroups().empty());
  // The good factor fits this layer, yet the failure of the other file must leave the original
  // object in place.
  EXPECT_EQ(tower->blocks[0].attn.out, out0);
  // Merging multiplies the factors into the weight: the same refusal, before anything is merged.
  setenv("VELMORA_LORA_MERGE", "1", 1);
  EXPECT_EQ(errorText([&] { tower->applyLoRAs({good, bad}, "user"); }), message);
  unsetenv("VELMORA_LORA_MERGE");
  EXPECT_EQ(tower->blocks[0].attn.out, out0);
}

TEST(H3LoRA, AnAdalnFactorRebasedThroughAMatchedBasisActsOnCurveCoordinates) {
  unsetenv("VELMORA_LORA_MERGE");
  TinyTower tower;
  ASSERT_TRUE(tower->adalnCurveTable());
  const at::Tensor table = *tower->adalnCurveTable();
  fixtures::ScratchDir bases;
  const at::Tensor c = randomTensor({96}, at::kFloat, 1), V = randomTensor({96, 64}, at::kFloat, 2) * 0.1;
  // The basis file carries the tower's own table, so the match is exact. c and V map 64 curve
  // coordinates to 96 features as c + V·z.
  TinyCheckpoint().add("adaln_t_table", table).add("c", c).add("V", V).write(bases / "basis_T.safetensors");
  const H3AdalnBasis basis = H3AdalnBasis::match(table, bases.path().string());
  const auto wide = loraFile(tower.dir, "wide.safetensors", *tower, {"blocks.1.adaln_proj.linear"}, 700, 96, 0.5f);
  // A factor as wide as the layer is used unchanged even with a rebase operation.
  const auto narrow = loraFile(tower.dir, "narrow.safetensors", *tower, {"blocks.2.adaln_proj.linear"}, 800);
  std::vector<std::string> rebased;
  const core::LinearPtr base = tower->blocks[1].adaln;
  tower->applyLoRAs({wide, narrow}, "pdd", [&](const std::string& target, const core::LoRAFactor& f) {
    rebased.push_back(target);
    return basis.rebase(f, target);
  });
  // The callback ran once, for the 96-wide factor; the 64-wide one already fits and bypasses it.
  EXPECT_EQ(rebased, std::vector<std::string>{"blocks.1.adaln_proj.linear"});
  const auto wrapper = std::dynamic_pointer_cast<core::LoRALinear>(tower->blocks[1].adaln);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->dtype(), at::kFloat);
  const at::Tensor z = randomTensor({3, 64}, at::kFloat, 9);
  const core::LoRAFactor& f = wide.factors.at("blocks.1.adaln_proj.linear");
  // Rebuilds the 96-wide input from the 64 coordinates, so the unrebased factor can serve as the
  // reference for the rebased one.
  const at::Tensor e = c.view({1, 96}) + at::matmul(z, V.t());
  const at::Tensor want = (*base)(z).to(at::kFloat) + f.scale * at::matmul(at::matmul(e, f.a.t()), f.b.t());
  const at::Tensor got = (*wrapper)(z).to(at::kFloat);
  // The bound is 2% of the largest expected value, so a peak of 3 allows 0.06. The small addend
  // keeps it above zero if all values are zero.
  EXPECT_LE((got - want).abs().max().item<double>(), 2e-2 * (want.abs().max().item<double>() + 1e-6));
}

TEST(H3AdalnBasis, MatchingByTableAndItsErrors) {
  const at::Tensor table = randomTensor({9, 4}, at::kFloat, 3);
  fixtures::ScratchDir dir;
  const auto write = [&](const std::string& name, const at::Tensor& t) {
    TinyCheckpoint().add("adaln_t_table", t).add("c", at::ones({6})).add("V", at::ones({6, 4})).write(dir / name);
  };
  // B is written first and lies within 5e-7, but A equals the table and must win. D has another
  // shape and E lacks V.
  write("basis_B.safetensors", table + 5e-7);
  write("basis_A.safetensors", table);
  write("basis_C.safetensors", table + 0.0123);
  write("basis_D.safetensors", at::zeros({9, 5}));
  TinyCheckpoint().add("adaln_t_table", table).add("c", at::ones({6})).write(dir / "basis_E.safetensors");
  const H3AdalnBasis found = H3AdalnBasis::match(table, dir.path().string());
  EXPECT_EQ(found.trunk, "A");
  EXPECT_EQ(found.width, 6);
  EXPECT_EQ(found.curve, 4);
  EXPECT_EQ(found.c.size(), 6u);
  // The shifted table is about 2e-7 from A and 3e-7 from B, so A is still the nearest.
  EXPECT_EQ(H3AdalnBasis::match(table + 2e-7, dir.path().string()).trunk, "A");
  std::string text = errorText([&] { H3AdalnBasis::match(table - 1, dir.path().string()); });
  // Differences are printed with three significant digits: 1.0123 appears as 1.01 and B's
  // 1.0000005 as 1. D and E are not listed.
  EXPECT_NE(text.find("(max |Δ|: A 1, B 1, C 1.01); refitting"), std::string::npos) << text;
  fixtures::ScratchDir only;
  TinyCheckpoint().add("adaln_t_table", table + 0.0123).add("c", at::ones({6})).add("V", at::ones({6, 4})).write(only / "basis_T.safetensors");
  text = errorText([&] { H3AdalnBasis::match(table, only.path().string()); });
  EXPECT_NE(text.find("(max |Δ|: T 0.0123); refitting"), std::string::npos) << text;
  // A missing directory is treated as one without bases, giving the usual message with an empty
  // list.
  EXPECT_EQ(errorText([&] { H3AdalnBasis::match(table, "/nonexistent/bases"); }),
            "/nonexistent/bases: this tower's adaln_t_table matches no shipped basis (max |Δ|: ); refitting a basis "
            "onto a different table isn't ported");
  // The temporary stream closes at the end of the statement, so the file is complete before match
  // reads it. One unreadable basis fails the whole search, even though A would match.
  std::ofstream(dir / "basis_0broken.safetensors") << "not a safetensors file";
  EXPECT_NE(errorText([&] { H3AdalnBasis::match(table, dir.path().string()); }), "no error");
}

TEST(H3AdalnBasis, RebaseKeepsTheUpdateOnCurveCoordinates) {
  // c has 4 values and V is stored row by row as 4 × 2, so rebasing turns a 3 × 4 A into a 3 × 2
  // one.
  const H3AdalnBasis basis{"T", {0.5, -1, 2, 0.25}, {1, 0, 0, 1, 2, -1, 0.5, 0.5}, 4, 2};
  core::LoRAFactor f;
  f.a = randomTensor({3, 4}, at::kFloat, 1);
  f.b = randomTensor({5, 3}, at::kFloat, 2);
  f.scale = 0.75f;
  f.bias = at::ones({5});
  const core::LoRAFactor r = basis.rebase(f, "blocks.0.adaln_proj.linear");
  EXPECT_EQ(r.a.sizes(), (std::vector<int64_t>{3, 2}));
  // B is shared rather than copied, since only the input side of the factor changes.
  EXPECT_TRUE(r.b.is_same(f.b));
  EXPECT_EQ(r.scale, f.scale);
  ASSERT_TRUE(r.bias);
  EXPECT_EQ(r.bias->sizes(), (std::vector<int64_t>{5}));
  // scale·B·A·(c + V·z) = scale·B·A'·z + bias
  const at::Tensor z = at::tensor({0.3f, -1.1f});
  const at::Tensor V = at::tensor({1.0f, 0.0f, 0.0f, 1.0f, 2.0f, -1.0f, 0.5f, 0.5f}).view({4, 2});
  const at::Tensor c = at::tensor({0.5f, -1.0f, 2.0f, 0.25f});
  // Here V·z is (0.3, −1.1, 1.7, −0.4), so the factor sees (0.8, −2.1, 3.7, −0.15). The part from
  // c does not depend on z and moves into the bias.
  const at::Tensor lhs = f.scale * at::matmul(f.b, at::matmul(f.a, c + at::matmul(V, z)));
  const at::Tensor rhs = f.scale * at::matmul(f.b, at::matmul(r.a, z)) + *r.bias;
  EXPECT_TRUE(at::allclose(lhs, rhs, 1e-5, 1e-5));
  core::LoRAFactor narrow = f;
  narrow.a = at::ones({3, 3});
  EXPECT_EQ(errorText([&] { basis.rebase(narrow, "blocks.0.adaln_proj.linear"); }),
            "basis_T: blocks.0.adaln_proj.linear: adaLN LoRA is 3 wide, the basis maps 4 time-embedding features");
}

/*
 * Writes small adapter checkpoints, applies them to a tiny tower and checks what changes and what
 * comes back. A test fills a TinyCheckpoint, write saves it in a scratch directory,
 * H3RadivUroAdapter reads it, and applyAdapter swaps layers in while keeping the tower's own in
 * adapterOriginals. removeAdapter hands those back and drops the LoRA group named adapter.
 * Restoration is judged by pointer identity and bitwise equal outputs, and refusals by their
 * message text, so a reworded message needs a change here too.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3DWD.hpp"
#include "H3/H3Adapter.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Int8Linear.hpp"

using fixtures::randomTensor;
using fixtures::TinyCheckpoint;
using h3::H3Layout;
using h3::H3RadivUroAdapter;
using h3::H3Transformer;
using h3test::TinyTower;

namespace {

// Fixed seeds give the same tensors on each construction, so two runs differ only when the tower
// does. The layout must agree with them: 5 text rows, 2 x 3 audio rows and 2 frames of 2 x 2 video
// patches make 5 + 6 + 8 = 19 sequence rows.
struct AdapterInputs {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  at::Tensor text = randomTensor({5, 64}, at::kBFloat16, 7);
  H3Layout layout{5, 2, 4, 4, 3};
  std::pair<at::Tensor, at::Tensor> run(H3Transformer& model) const {
    return model.forward(video, audio, 0.6f, {text, {1, 1, 0, 1, 0}, std::nullopt, std::nullopt}, layout, 1, 3, false);
  }
};

bool same(const std::pair<at::Tensor, at::Tensor>& a, const std::pair<at::Tensor, at::Tensor>& b) {
  return at::equal(a.first, b.first) && at::equal(a.second, b.second);
}

// Rank is 2 and alpha is 2, so the customary alpha / rank scale is 1 and the factors act at their
// stored size. It uses seed and seed + 1, so a caller giving other tensors their own values must
// skip both.
void addLoRA(TinyCheckpoint& file, const std::string& target, int64_t out, int64_t in, uint64_t seed) {
  file.add(target + ".lora_A.weight", randomTensor({2, in}, at::kFloat, seed) * 0.1);
  file.add(target + ".lora_B.weight", randomTensor({out, 2}, at::kFloat, seed + 1) * 0.1);
  file.add(target + ".alpha", at::full({}, 2.0f));
}

std::string write(const fixtures::ScratchDir& dir, const std::string& name, const TinyCheckpoint& file) {
  const auto path = (dir / name).string();
  file.write(path);
  return path;
}

// Turns a thrown std::exception into its text, so one comparison checks both that the call failed
// and how; a call that succeeds yields a text that no expected message matches.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(H3Adapter, ReplacedLinearsAndTheDWDHead) {
  fixtures::ScratchDir dir;
  TinyCheckpoint file;
  file.add("blocks.3.adaln_proj.linear.weight", at::ones({4, 4}));
  // The same layer carries a replacement weight and LoRA factors, and the two are tracked apart:
  // it must appear once in replacedLinears and once in lora.factors.
  addLoRA(file, "blocks.3.adaln_proj.linear", 4, 4, 1);
  // One tensor under the dwd prefix isn't a whole head, so hasDWD stays false, and neither it nor
  // the norm counts as a replaced linear.
  file.add("dwd_pixel_refiner.proj_out.weight", at::ones({4, 4}));
  file.add("final_layer.norm.weight", at::ones({4}));
  const H3RadivUroAdapter adapter(write(dir, "a.safetensors", file), 1.0f);
  EXPECT_EQ(adapter.replacedLinears(), std::vector<std::string>{"blocks.3.adaln_proj.linear"});
  EXPECT_FALSE(adapter.hasDWD());
  EXPECT_FALSE(adapter.dwdHead());
  EXPECT_EQ(adapter.lora.factors.count("blocks.3.adaln_proj.linear"), 1u);

  TinyCheckpoint withHead;
  fixtures::TinyH3DWD().addTo(withHead);
  const H3RadivUroAdapter dwd(write(dir, "dwd.safetensors", withHead), 1.0f);
  EXPECT_TRUE(dwd.hasDWD());
  EXPECT_TRUE(dwd.replacedLinears().empty());
  EXPECT_TRUE(dwd.dwdHead());
}

TEST(H3Adapter, ApplyTwiceThenRemoveRestoresTheTowerBitForBit) {
  TinyTower tower;
  AdapterInputs in;
  const auto base = in.run(*tower);
  // These shared pointers keep the tower's layers alive after the swap, so the comparisons at the
  // end test identity against live objects, not reused addresses.
  const core::LinearPtr fc2 = tower->blocks[1].mlp.fc2, videoOut = tower->videoOut;
  const at::Tensor norm = tower->finalNorm;
  TinyCheckpoint file;
  file.add("blocks.1.mlp.fc2.weight", randomTensor({fc2->outFeatures(), fc2->inFeatures()}, at::kFloat, 3) * 0.05);
  file.add("final_layer.video_out.weight", randomTensor({videoOut->outFeatures(), videoOut->inFeatures()}, at::kFloat, 4) * 0.05);
  file.add("final_layer.norm.weight", randomTensor({norm.size(0)}, at::kFloat, 5) + 1);
  const auto qkv = tower->blocks[0].attn.qkv;
  addLoRA(file, "blocks.0.attn.qkv_proj", qkv->outFeatures(), qkv->inFeatures(), 6);
  const H3RadivUroAdapter adapter(write(tower.dir, "adapter.safetensors", file), 1.0f);

  tower->applyAdapter(adapter, core::Int8Storage::resident);
  const auto once = in.run(*tower);
  EXPECT_FALSE(same(once, base));
  // A second application has to start from the tower's own layers. Stacking on the first would
  // raise the LoRA group's count to two, or record the first adapter's fc2 as the one to restore.
  tower->applyAdapter(adapter, core::Int8Storage::resident);
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"adapter", 1}}));
  ASSERT_TRUE(tower->adapterOriginals);
  // Two linears are held, fc2 and video_out: the norm is not a linear, and the LoRA target isn't
  // recorded as replaced.
  EXPECT_EQ(tower->adapterOriginals->linears.size(), 2u);
  EXPECT_EQ(tower->adapterOriginals->linears.at("blocks.1.mlp.fc2"), fc2);  // not the first adapter's layer
  EXPECT_EQ(tower->finalNorm.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(same(in.run(*tower), once));

  tower->removeAdapter();
  EXPECT_FALSE(tower->adapterOriginals);
  EXPECT_TRUE(tower->loraGroups().empty());
  EXPECT_EQ(tower->blocks[1].mlp.fc2, fc2);
  EXPECT_EQ(tower->videoOut, videoOut);
  EXPECT_TRUE(tower->finalNorm.is_same(norm));
  EXPECT_TRUE(same(in.run(*tower), base));
}

TEST(H3Adapter, BiasCarryOverAndRefusals) {
  TinyTower tower;
  const auto adaln = std::dynamic_pointer_cast<core::DenseLinear>(tower->blocks[0].adaln);
  ASSERT_TRUE(adaln && adaln->bias()) << "the tiny tower's adaLN projections carry a bias";
  const int64_t out = adaln->outFeatures(), in = adaln->inFeatures();
  TinyCheckpoint dense;
  // The file gives a weight without a bias, so the replacement has to take the bias of the layer
  // it displaces.
  dense.add("blocks.0.adaln_proj.linear.weight", randomTensor({out, in}, at::kBFloat16, 1));
  tower->applyAdapter(H3RadivUroAdapter(write(tower.dir, "dense.safetensors", dense), 1), core::Int8Storage::resident);
  const auto carried = std::dynamic_pointer_cast<core::DenseLinear>(tower->blocks[0].adaln);
  ASSERT_TRUE(carried && carried->bias());
  EXPECT_EQ(carried->weight().scalar_type(), at::kFloat);  // adaLN replacements compute in float32
  EXPECT_TRUE(at::equal(*carried->bias(), adaln->bias()->to(at::kFloat)));

  TinyCheckpoint quantised;
  quantised.int8("blocks.0.adaln_proj.linear", out, in);
  const std::string qpath = write(tower.dir, "int8.safetensors", quantised);
  // The carry-over works for a dense replacement; a quantized one without its own bias is refused
  // instead of losing the offset.
  EXPECT_EQ(errorText([&] { tower->applyAdapter(H3RadivUroAdapter(qpath, 1), core::Int8Storage::int8); }),
            qpath + ": blocks.0.adaln_proj.linear replaces a biased layer with a quantized one and no bias");
  tower->removeAdapter();
  EXPECT_EQ(tower->blocks[0].adaln, adaln);

  // blocks.0.mlp.fc1 sorts first and is replaced; blocks.1.mlp.fc2 has the wrong width.
  const auto fc1 = tower->blocks[0].mlp.fc1, fc2 = tower->blocks[1].mlp.fc2;
  TinyCheckpoint wrong;
  wrong.add("blocks.0.mlp.fc1.weight", randomTensor({fc1->outFeatures(), fc1->inFeatures()}, at::kFloat, 2));
  wrong.add("blocks.1.mlp.fc2.weight", randomTensor({fc2->outFeatures(), 7}, at::kFloat, 3));
  const std::string wpath = write(tower.dir, "wrong.safetensors", wrong);
  EXPECT_EQ(errorText([&] { tower->applyAdapter(H3RadivUroAdapter(wpath, 1), core::Int8Storage::resident); }),
            wpath + ": blocks.1.mlp.fc2 is [" + std::to_string(fc2->outFeatures()) + ", 7], the model's is [" +
                std::to_string(fc2->outFeatures()) + ", " + std::to_string(fc2->inFeatures()) + "]");
  // The refusal arrives after fc1 was swapped, so the tower is left half changed. The saved entry
  // is what lets removeAdapter undo it.
  ASSERT_TRUE(tower->adapterOriginals);
  EXPECT_EQ(tower->adapterOriginals->linears.count("blocks.0.mlp.fc1"), 1u);
  tower->removeAdapter();
  EXPECT_EQ(tower->blocks[0].mlp.fc1, fc1);

  // A block index past the tower's three, an index that isn't a number, an unknown final layer
  // part and an unknown MLP part.
  for (const char* name : {"blocks.9.mlp.fc1", "blocks.x.adaln_proj.linear", "final_layer.linear", "blocks.0.mlp.fc3"}) {
    TinyCheckpoint odd;
    odd.add(std::string(name) + ".weight", at::ones({4, 4}));
    const std::string path = write(tower.dir, "odd.safetensors", odd);
    const std::string text = errorText([&] { tower->applyAdapter(H3RadivUroAdapter(path, 1), core::Int8Storage::resident); });
    EXPECT_EQ(text.rfind(path + ": " + name + " names no layer of this tower", 0), 0u) << text;
  }
  tower->removeAdapter();
}

TEST(H3Adapter, RemovingWithoutAnAdapterOnlyDropsTheAdapterGroup) {
  fixtures::TinyH3Transformer silent;
  silent.audio = false;
  TinyTower tower(silent);
  const auto fc1 = tower->blocks[2].mlp.fc1;
  TinyCheckpoint lora;
  addLoRA(lora, "blocks.2.mlp.fc1", fc1->outFeatures(), fc1->inFeatures(), 9);
  const std::string path = write(tower.dir, "lora.safetensors", lora);
  const core::LoRAFile file(path, 1.0f, tower->loraTargets());
  // One file goes in under two group names, so the removal can be seen to pick by group and not by
  // file.
  tower->applyLoRAs({file}, "adapter");
  tower->applyLoRAs({file}, "user");
  tower->removeAdapter();
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"user", 1}}));
  // An audio head replacement on a tower without one names the problem.
  TinyCheckpoint audio;
  audio.add("final_layer.audio_out.weight", at::ones({8, 64}));
  const std::string apath = write(tower.dir, "audio.safetensors", audio);
  EXPECT_NE(errorText([&] { tower->applyAdapter(H3RadivUroAdapter(apath, 1), core::Int8Storage::resident); })
                .find("this tower has no audio head"),
            std::string::npos);
  // Adapter LoRA factors on blocks this tower lacks are refused and leave no group.
  TinyCheckpoint far;
  addLoRA(far, "blocks.30.mlp.fc1", fc1->outFeatures(), fc1->inFeatures(), 11);
  const std::string fpath = write(tower.dir, "far.safetensors", far);
  EXPECT_NE(errorText([&] { tower->applyAdapter(H3RadivUroAdapter(fpath, 1), core::Int8Storage::resident); })
                .find("the tower has 3 blocks"),
            std::string::npos);
  // The refused adapter must leave no group of its own and must not disturb the user's.
  EXPECT_EQ(tower->loraGroups(), (std::map<std::string, int>{{"user", 1}}));
}

/*
 * Checks a bank of output heads read from a LoRA file: how its fine sigma grid is split into
 * evaluation blocks, how the heads of a block are fused, which files are refused and how the tower
 * uses the result. The files are written to a scratch directory and loaded through loraFile. The
 * forward test installs fused heads in a tower by hand to get its expected output, then attaches
 * the bank, which the tower shares, so a field changed on it shows in the next forward.
 */
#include <gtest/gtest.h>

#include "H3/H3PDD.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/DenseLinear.hpp"

using fixtures::randomTensor;
using h3::H3Layout;
using h3::H3PDD;
using h3::H3Transformer;
using h3test::TinyTower;

namespace {

// The defaults describe a valid bank, 32 heads of 16 by 64 for each stream and no metadata, so a
// test sets only what it is about.
struct Bank {
  int64_t heads = 32;
  int64_t out = 16, in = 64, outA = 16, inA = 64;
  std::map<std::string, std::string> metadata;
  std::string name = "bank.safetensors";
};

std::string writeBank(const fixtures::ScratchDir& dir, const Bank& b) {
  fixtures::TinyCheckpoint tiny;
  tiny.add("proj_out.weight", randomTensor({b.heads, b.out, b.in}, at::kFloat, 1) * 0.1)
      .add("proj_out.bias", randomTensor({b.heads, b.out}, at::kFloat, 2) * 0.1)
      .add("audio_proj_out.weight", randomTensor({b.heads, b.outA, b.inA}, at::kFloat, 3) * 0.1)
      .add("audio_proj_out.bias", randomTensor({b.heads, b.outA}, at::kFloat, 4) * 0.1);
  for (const auto& [k, v] : b.metadata) tiny.metadata(k, v);
  const auto path = (dir / b.name).string();
  tiny.write(path);
  return path;
}

core::LoRAFile loraFile(const std::string& path) {
  return core::LoRAFile(path, 1.0f, H3Transformer::loraTargets(3, 2));
}

// Only a LoRALoadError is caught, and its kind is checked on the way; another exception leaves the
// function and fails the test. A file wrongly accepted shows up as "loaded" in the comparison.
std::string loadMessage(const std::string& path, std::optional<int64_t> nfe = std::nullopt) {
  try {
    H3PDD bank(loraFile(path), nfe, 1.0f);
  } catch (const core::LoRALoadError& e) {
    EXPECT_EQ(e.kind(), core::LoRALoadError::Kind::malformed);
    return e.what();
  }
  return "loaded";
}

// The sizes have to agree: 5 text rows with one tag each, 2 frames of 2 by 2 patches from the 4 by
// 4 latents, and 2 channels of 3 audio rows, as the layout's 5, 2, 4, 4, 3 say.
struct PDDInputs {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  H3Transformer::Conditioning conditioning{randomTensor({5, 64}, at::kBFloat16, 7), {1, 1, 0, 1, 0}, {}, {}};
  H3Layout layout{5, 2, 4, 4, 3};
};

}  // namespace

TEST(H3PDD, PartitionsTheFineGridIntoEvaluationBlocks) {
  fixtures::ScratchDir dir;
  const auto path = writeBank(dir, {});
  H3PDD eight(loraFile(path), std::nullopt, 1.0f);
  EXPECT_EQ(eight.sizes, std::vector<int64_t>(8, 4));
  const auto sigmas = eight.sigmas();
  ASSERT_EQ(sigmas.size(), 9u);
  EXPECT_EQ(sigmas.front(), 1.0f);
  EXPECT_EQ(sigmas.back(), 0.0f);
  EXPECT_EQ(eight.bounds[1], H3PDD::fine(32, 12.0)[4]);
  // Nine sigmas bound eight blocks, so the closing sigma 0 starts no block and falls to the last
  // one.
  EXPECT_EQ(eight.block(0.0), 7);
  EXPECT_EQ(eight.block(eight.bounds[3]), 3);
  // A sigma between the bounds gives no block instead of the nearest one. The forward test uses
  // the same value to reach the tower's own heads.
  EXPECT_FALSE(eight.block(0.8583).has_value());
  EXPECT_EQ(eight.videoW.sizes(), at::IntArrayRef({8, 16, 64}));

  H3PDD six(loraFile(path), 6, 1.0f);
  // Six doesn't divide 32, but the fine steps still fit when the first two blocks take 8 and the
  // other four take 4: 16 + 16 = 32.
  EXPECT_EQ(six.sizes, (std::vector<int64_t>{8, 8, 4, 4, 4, 4}));
  // The first fused head averages fine heads 0-7 by their sigma steps.
  auto w = loraFile(path).extras.at("proj_out.weight");
  const auto grid = H3PDD::fine(32, 12.0);
  at::Tensor want = at::zeros({16, 64});
  // The step widths add up to grid[0] - grid[8], so the eight weights sum to 1 and equal heads
  // would fuse to themselves.
  for (int k = 0; k < 8; ++k) want += w[k] * static_cast<float>((grid[k] - grid[k + 1]) / (grid[0] - grid[8]));
  EXPECT_TRUE(at::allclose(six.videoW[0], want, 1e-5, 1e-6));
  EXPECT_EQ(H3PDD::partitionSteps(32, 4, 4), std::vector<int64_t>(4, 8));

  EXPECT_EQ(loadMessage(path, 5), "pdd: nfe 5 doesn't divide the 32-step grid");
  EXPECT_EQ(loadMessage(path, 16),
            "pdd: nfe 16 gives blocks [2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]; trained blocks are 4 or 8 fine "
            "steps (nfe 8, 6 or 4)");
  Bank thirty;
  thirty.metadata["pdd_num_steps"] = "30";
  thirty.name = "thirty.safetensors";
  const auto bad = writeBank(dir, thirty);
  EXPECT_EQ(loadMessage(bad), bad + ": pdd_num_steps 30 but 32 heads");
}

TEST(H3PDD, RefusesFilesWithoutAConsistentBank) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint none;
  // This pair is an ordinary rank 4 update of a tower layer, so the file is refused for its absent
  // heads and not for being unreadable.
  none.add("blocks.0.mlp.fc1.lora_A.weight", at::zeros({4, 64})).add("blocks.0.mlp.fc1.lora_B.weight", at::zeros({160, 4}));
  none.write(dir / "none.safetensors");
  const auto path = (dir / "none.safetensors").string();
  EXPECT_EQ(loadMessage(path), path + ": no PDD head bank (proj_out / audio_proj_out)");
  Bank odd;
  odd.name = "odd.safetensors";
  fixtures::TinyCheckpoint tiny;
  tiny.add("proj_out.weight", at::zeros({32, 16, 64})).add("proj_out.bias", at::zeros({32, 16}))
      .add("audio_proj_out.weight", at::zeros({30, 16, 64})).add("audio_proj_out.bias", at::zeros({30, 16}));
  tiny.write(dir / odd.name);
  const auto oddPath = (dir / odd.name).string();
  EXPECT_EQ(loadMessage(oddPath), oddPath + ": head bank shapes [32, 16, 64] / [30, 16, 64] disagree");
}

TEST(H3PDD, PartitionComesFromMetadataThenTheFileName) {
  fixtures::ScratchDir dir;
  Bank ref;
  ref.name = "pdd_ref2va_v1.safetensors";
  EXPECT_EQ(H3PDD(loraFile(writeBank(dir, ref)), std::nullopt, 1.0f).partition, "ref2va");
  Bank both;
  both.name = "fl2va_from_ref2va.safetensors";
  EXPECT_FALSE(H3PDD(loraFile(writeBank(dir, both)), std::nullopt, 1.0f).partition.has_value());
  // The new file name holds neither partition, so the answer can come only from the metadata, and
  // it comes back in lower case.
  both.metadata["pdd_partition"] = "FL2VA";
  both.name = "tagged.safetensors";
  EXPECT_EQ(H3PDD(loraFile(writeBank(dir, both)), std::nullopt, 1.0f).partition, "fl2va");
}

TEST(H3PDD, IdentifiesTheTowerWithinOnePointFivePercent) {
  fixtures::ScratchDir dir;
  auto ref = randomTensor({16, 64}, at::kFloat, 11);
  fixtures::TinyCheckpoint a, b;
  a.add("video_out_weight", ref).write(dir / "video_out_ref2va.safetensors");
  b.add("video_out_weight", randomTensor({16, 64}, at::kFloat, 12)).write(dir / "video_out_fl2va.safetensors");
  auto u = randomTensor({16, 64}, at::kFloat, 13);
  // With u scaled to the norm of ref, ref + 0.01 u is 1 % away, which stays under the limit even
  // after bfloat16 rounding, and ref + 0.02 u is 2 % away, over it.
  u = u / u.norm() * ref.norm();
  auto near = H3PDD::identifyTower((ref + 0.01 * u).to(at::kBFloat16), dir.path().string());
  EXPECT_EQ(near.name, "ref2va");
  EXPECT_EQ(near.distances.size(), 2u);
  EXPECT_FALSE(H3PDD::identifyTower(ref + 0.02 * u, dir.path().string()).name.has_value());
  EXPECT_TRUE(H3PDD::identifyTower(ref, (dir / "missing").string()).distances.empty());
}

TEST(H3PDD, ForwardAtABlockSigmaUsesTheFusedHeads) {
  TinyTower tower;
  fixtures::ScratchDir dir;
  Bank bank;
  bank.out = tower->videoOut->outFeatures();
  bank.outA = tower->audioOut->outFeatures();
  auto pdd = std::make_shared<H3PDD>(loraFile(writeBank(dir, bank)), std::nullopt, 1.0f);
  PDDInputs in;
  const float sigma = pdd->sigmas()[2];
  auto run = [&](float s) { return tower->forward(in.video, in.audio, s, in.conditioning, in.layout, 1, 3, false); };
  const auto base = run(sigma);
  // The same forward with the block's fused heads installed as the tower's own heads.
  auto ownVideo = tower->videoOut, ownAudio = tower->audioOut;
  tower->videoOut = std::make_shared<core::DenseLinear>(pdd->videoW[2], pdd->videoB[2], at::kFloat);
  tower->audioOut = std::make_shared<core::DenseLinear>(pdd->audioW[2], pdd->audioB[2], at::kFloat);
  const auto headed = run(sigma);
  // The tower's heads go back before the bank is attached, because the partial strength and the
  // off-schedule checks need them as their base.
  tower->videoOut = ownVideo;
  tower->audioOut = ownAudio;

  tower->pdd = pdd;
  auto got = run(sigma);
  EXPECT_TRUE(at::allclose(got.first, headed.first, 1e-5, 1e-6));
  EXPECT_TRUE(at::allclose(got.second, headed.second, 1e-5, 1e-6));
  pdd->headStrength = 0.25f;
  got = run(sigma);
  // Strength 0.25 moves the output a quarter of the way from the tower's own result to the fused
  // one.
  EXPECT_TRUE(at::allclose(got.first, base.first + (headed.first - base.first) * 0.25, 1e-4, 1e-5));
  EXPECT_TRUE(at::allclose(got.second, base.second + (headed.second - base.second) * 0.25, 1e-4, 1e-5));
  // Off the bank's sigmas (a refine pass) and with the bank disabled the tower's heads serve.
  const auto offSchedule = run(0.8583f);
  tower->pdd.reset();
  EXPECT_TRUE(offSchedule.first.equal(run(0.8583f).first));
  tower->pdd = pdd;
  pdd->enabled = false;
  EXPECT_TRUE(run(sigma).first.equal(base.first));
  tower->resetForNewRender();
  EXPECT_EQ(tower->pdd, nullptr);
}

// The Wan VAE layer operations the Wan 2.1 decoder and the Qwen-Image VAE share: the channel
// norm, the temporal-tap cut at load, residual blocks with and without shortcuts, the fused-qkv
// attention and its chunking.
#include "WanVAE/WanVAELayers.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TensorFiller.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using wanvae::WanVAELayers;

// The tensors pass through a file, so the loaders under test read them as they would read a real
// checkpoint. The file name is fixed: a second call on the same directory writes to the same path.
core::Checkpoint open(const fixtures::TinyCheckpoint& tiny, const fixtures::ScratchDir& dir) {
  const auto path = dir / "layers.safetensors";
  tiny.write(path);
  return core::Checkpoint(path.string());
}

// A residual block `name` from `in` to `out` channels, rank-5 kernels, gammas [C, 1, 1, 1].
void addBlock(fixtures::TensorFiller& fill, const std::string& name, int64_t in, int64_t out,
              bool shortcut) {
  fill.random(name + ".residual.0.gamma", {in, 1, 1, 1}, 0.1, 1.0);
  fill.conv(name + ".residual.2", {out, in, 3, 3, 3});
  // Rank 3 here against rank 4 above, so loading a single block reads gammas of both ranks.
  fill.random(name + ".residual.3.gamma", {out, 1, 1}, 0.1, 1.0);
  fill.conv(name + ".residual.6", {out, out, 3, 3, 3});
  // The sum at the end of a block needs equal widths, so a block with in != out has to carry this
  // 1x1x1 convolution.
  if (shortcut) fill.conv(name + ".shortcut", {out, in, 1, 1, 1});
}

TEST(WanVAELayers, NormScalesEachPositionToRootCTimesGamma) {
  WanVAELayers layers(at::kFloat);
  // Channels come last: four positions of two channels each, [3, 4], [0, 0], [1, 0] and [0, 0].
  const at::Tensor x = at::tensor({3.0f, 4.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}).reshape({1, 1, 4, 2});
  const at::Tensor gamma = at::tensor({1.0f, 2.0f});
  const at::Tensor y = layers.norm(x, gamma);
  const float r = std::sqrt(2.0f);
  // [3, 4] has length 5 and becomes [0.6, 0.8]; root 2 and gamma [1, 2] make it [0.6r, 1.6r]. [1,
  // 0] already has length 1 and becomes [r, 0].
  const at::Tensor want =
      at::tensor({0.6f * r, 1.6f * r, 0.0f, 0.0f, r, 0.0f, 0.0f, 0.0f}).reshape({1, 1, 4, 2});
  EXPECT_TRUE(at::allclose(y, want, 1e-6, 1e-6));
  // A zero position divides by 1e-12 rather than by zero.
  EXPECT_FALSE(at::isnan(y).any().item<bool>());

  WanVAELayers bf16(at::kBFloat16);
  const at::Tensor yb = bf16.norm(x.to(at::kBFloat16), gamma.to(at::kBFloat16));
  EXPECT_EQ(yb.scalar_type(), at::kBFloat16);
  // bfloat16 keeps 8 significant bits, so values between 2 and 4 lie 1/64 apart; hence the wider
  // tolerance.
  EXPECT_TRUE(at::allclose(yb.to(at::kFloat), want, 2e-2, 2e-2));
}

// The fused norm and SiLU keep the values of the ATen chain; float16, which ATen's silu does not
// take, runs the chain with its SiLU in float32. 1280 elements: one vectorised ATen loop.
TEST(WanVAELayers, NormAndSiluKeepTheChainValuesInEveryDtype) {
  at::manual_seed(12);
  const at::Tensor x = at::randn({1, 4, 8, 40}) * 3;
  const at::Tensor gamma = at::rand({40}) + 0.5;
  for (auto dt : {at::kBFloat16, at::kFloat, at::kHalf}) {
    const WanVAELayers layers(dt);
    const at::Tensor xd = x.to(dt), gd = gamma.to(dt);
    const at::Tensor f = xd.to(at::kFloat);
    const at::Tensor n = f.pow(2).sum(-1, true).sqrt().clamp_min(1e-12);
    // The comparisons below are exact, so the roundings have to fall where the layer has them:
    // norm, division and root C in float32, one rounding to dt, then gamma multiplied in dt.
    const at::Tensor normed = (f / n * static_cast<float>(std::sqrt(40.0))).to(dt) * gd;
    const at::Tensor silu = dt == at::kHalf ? at::silu(normed.to(at::kFloat)).to(dt) : at::silu(normed);
    EXPECT_TRUE(at::equal(layers.norm(xd, gd), normed)) << dt;
    EXPECT_TRUE(at::equal(layers.normSilu(xd, gd), silu)) << dt;
  }
}

TEST(WanVAELayers, RankFourKernelsMatchTheLastTemporalTapOfRankFive) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint tiny;
  fixtures::TensorFiller fill(tiny, at::kFloat, 3);
  const at::Tensor w5 = fill.random("c5.weight", {6, 4, 3, 3, 3}, 0.2);
  fill.random("c5.bias", {6}, 0.1);
  // The kernel is [out, in, time, height, width]; index 2 on axis 2 is the last of the three
  // temporal taps, the one the loader is expected to keep of a rank-5 kernel.
  tiny.add("c4.weight", w5.select(2, 2).contiguous());
  tiny.add("c4.bias", tiny.tensors().at("c5.bias").array);
  fill.random("g3.gamma", {4, 1, 1}, 1.0);
  fill.random("g4.gamma", {4, 1, 1, 1}, 1.0);
  const core::Checkpoint ckpt = open(tiny, dir);
  WanVAELayers layers(at::kBFloat16);
  const auto c5 = layers.loadConv(ckpt, "c5");
  const auto c4 = layers.loadConv(ckpt, "c4");
  // Loaded kernels are [out, height, width, in], to go with channels-last input.
  EXPECT_EQ(c5.weight.sizes(), (std::vector<int64_t>{6, 3, 3, 4}));
  EXPECT_EQ(c5.weight.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(c5.weight, c4.weight));
  EXPECT_TRUE(at::equal(c5.weight, w5.select(2, 2).permute({0, 2, 3, 1}).to(at::kBFloat16)));
  EXPECT_EQ(layers.loadGamma(ckpt, "g3").sizes(), (std::vector<int64_t>{4}));
  EXPECT_EQ(layers.loadGamma(ckpt, "g4").sizes(), (std::vector<int64_t>{4}));
  const at::Tensor x = at::randn({1, 5, 4, 4}).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(layers.conv(x, c5), layers.conv(x, c4)));
}

TEST(WanVAELayers, ABlockWithoutShortcutAddsItsInputUnchanged) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint tiny;
  fixtures::TensorFiller fill(tiny, at::kFloat, 5);
  addBlock(fill, "same", 4, 4, false);
  addBlock(fill, "wide", 4, 8, true);
  // The second convolution zeroed: what remains is the skip path alone.
  tiny.add("same.residual.6.weight", at::zeros({4, 4, 3, 3, 3}));
  // addBlock has already stored both names, so these zero tensors must replace the earlier
  // entries.
  tiny.add("same.residual.6.bias", at::zeros({4}));
  const core::Checkpoint ckpt = open(tiny, dir);
  WanVAELayers layers(at::kFloat);
  const auto same = layers.loadResBlock(ckpt, "same");
  const auto wide = layers.loadResBlock(ckpt, "wide");
  EXPECT_FALSE(same.shortcut.has_value());
  ASSERT_TRUE(wide.shortcut.has_value());
  const at::Tensor x = at::randn({1, 3, 5, 4});
  // The residual branch adds exactly 0 here, so the check needs no tolerance, and a stray scale or
  // projection on the skip path would show.
  EXPECT_TRUE(at::equal(layers.res(x, same), x));
  const at::Tensor y = layers.res(x, wide);
  EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, 3, 5, 8}));
}

TEST(WanVAELayers, BlockLoadErrorsNameTheTensor) {
  struct Case {
    const char* what;
    bool shortcut;
    bool shortcutBias;
    const char* message;
  };
  const Case cases[] = {
      {"width change without a shortcut", false, true, "blk.shortcut.weight"},
      {"shortcut without its bias", true, false, "tensor not found: blk.shortcut.bias"},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyCheckpoint tiny;
    fixtures::TensorFiller fill(tiny, at::kFloat, 9);
    // The helper would write the shortcut's weight and bias together; the weight is added by hand
    // below so that the bias can be left out.
    addBlock(fill, "blk", 4, 8, false);
    if (c.shortcut) fill.random("blk.shortcut.weight", {8, 4, 1, 1, 1}, 0.5);
    if (c.shortcut && c.shortcutBias) fill.random("blk.shortcut.bias", {8}, 0.1);
    const core::Checkpoint ckpt = open(tiny, dir);
    try {
      WanVAELayers(at::kFloat).loadResBlock(ckpt, "blk");
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const core::LoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

TEST(WanVAELayers, AttentionChunksAndConvStripesKeepTheResult) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint tiny;
  fixtures::TensorFiller fill(tiny, at::kFloat, 11);
  const int64_t c = 8;
  fill.random("attn.norm.gamma", {c, 1, 1}, 0.1, 1.0);
  fill.conv("attn.to_qkv", {3 * c, c, 1, 1});
  fill.conv("attn.proj", {c, c, 1, 1});
  fill.conv("conv", {c, c, 3, 3, 3});
  const core::Checkpoint ckpt = open(tiny, dir);
  WanVAELayers layers(at::kFloat);
  const at::Tensor gamma = layers.loadGamma(ckpt, "attn.norm");
  const auto qkv = layers.loadConv(ckpt, "attn.to_qkv");
  const auto proj = layers.loadConv(ckpt, "attn.proj");
  const auto conv = layers.loadConv(ckpt, "conv");
  const at::Tensor x = at::randn({1, 5, 6, c});

  // The unchunked reference: one softmax over all 30 positions.
  const at::Tensor h = layers.conv(layers.norm(x, gamma), qkv).reshape({30, 3 * c});
  // Channels 0-7 of the 24 are the queries, 8-15 the keys and 16-23 the values.
  const at::Tensor q = h.slice(1, 0, c), k = h.slice(1, c, 2 * c), v = h.slice(1, 2 * c);
  const at::Tensor p = at::softmax(at::matmul(q, k.t()) / std::sqrt(float(c)), -1);
  const at::Tensor want = x + layers.conv(at::matmul(p, v).reshape({1, 5, 6, c}), proj);
  // 7 does not divide 30: four full chunks and a last one of 2. 1 and 30 are the two ends, one
  // position at a time and all at once.
  for (int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{30}}) {
    layers.attentionChunk = chunk;
    EXPECT_TRUE(at::allclose(layers.attention(x, gamma, qkv, proj), want, 1e-5, 1e-5)) << chunk;
  }

  // The 3x3 kernel reaches one row up and down, so a one-row stripe depends on rows outside
  // itself; a split that dropped them would differ from this whole result.
  const at::Tensor whole = layers.conv(x, conv);
  layers.convStripeLimit = 1;  // one row per stripe
  EXPECT_TRUE(at::allclose(layers.conv(x, conv), whole, 1e-5, 1e-5));
}

}  // namespace

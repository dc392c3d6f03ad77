/*
 * Checks the video decoder against the same transformer pass written out in plain tensor
 * operations. Decoder and reference read their weights from one file, so a gap beyond the
 * tolerance points to the computation: token order, rotation, attention or unpatching. Smaller
 * tests pin details a tolerance could hide, such as half precision coordinates, rows and channels
 * left unrotated, and the clearing of NaN and infinity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3FusedOps.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace {

using h3::H3VideoDecoder;

float halfRound(float v) { return at::tensor({v}).to(at::kHalf).to(at::kFloat).item<float>(); }

// The pass written out in plain ATen, straight from its formulas.
at::Tensor referencePass(const core::Checkpoint& ck, const at::Tensor& z, int64_t blocks) {
  auto t = [&](const std::string& k) { return ck.tensor(k).to(at::kFloat); };
  auto lin = [&](const at::Tensor& x, const std::string& k) {
    return at::matmul(x, t(k + ".weight").t()) + t(k + ".bias");
  };
  auto rms = [](const at::Tensor& x, const at::Tensor& w) {
    return x * at::rsqrt(x.pow(2).mean(-1, true) + 1e-5) * w;
  };
  const int64_t b = z.size(0), T = z.size(2), h = z.size(3), w = z.size(4), n = T * h * w;
  auto x = at::matmul(z.reshape({b, 24, n}).transpose(1, 2), t("post_quant_conv.weight").reshape({24, 24}).t()) +
           t("post_quant_conv.bias");
  x = lin(x, "decoder.x_embedder");
  auto regs = t("decoder.register_tokens");
  const int64_t d = x.size(2), r = regs.size(1), len = n + r + 1;
  // Register tokens and one zero row follow the n cells. Their angles stay zero below, so cos is
  // 1, sin is 0 and the rotation leaves them unchanged.
  x = at::cat({x, regs.expand({b, r, d}), at::zeros({b, 1, d})}, 1);
  auto coord = [](int64_t i, int64_t cells) {
    // Both the cell centre and the quotient are rounded to half: for cell 0 of 3, 0.5 / 3 becomes
    // 0.16662598 and the result is -0.66674805 instead of -0.6666667.
    return 2 * halfRound(halfRound(i + 0.5f) / float(cells)) - 1;
  };
  auto angles = at::zeros({len, 24});
  for (int64_t ti = 0, row = 0; ti < T; ++ti)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t xi = 0; xi < w; ++xi, ++row) {
        const float pos[3] = {coord(ti, T), coord(y, h), coord(xi, w)};
        // Eight frequencies per axis: columns 0 to 7 follow time, 8 to 15 height and 16 to 23
        // width.
        for (int a = 0; a < 3; ++a)
          for (int j = 0; j < 8; ++j)
            angles[row][a * 8 + j] = pos[a] * 6.2831855f * (1.0f / std::pow(100.0f, j / 8.0f));
      }
  auto cs = angles.cos().view({1, len, 1, 24}), sn = angles.sin().view({1, len, 1, 24});
  auto rotate = [&](const at::Tensor& q) {
    // Channel c pairs with channel c + 24; the last 16 of a head's 64 channels pass through.
    auto x1 = q.narrow(3, 0, 24), x2 = q.narrow(3, 24, 24);
    return at::cat({x1 * cs - x2 * sn, x2 * cs + x1 * sn, q.narrow(3, 48, 16)}, 3);
  };
  for (int64_t i = 0; i < blocks; ++i) {
    const auto p = "decoder.transformer_blocks." + std::to_string(i);
    // A head's q, k and v lie side by side in its 192 channels, so the split must come after the
    // reshape into heads. Cutting the full width into three first would mix heads.
    auto qkv = lin(rms(x, t(p + ".norm1.weight")), p + ".attn.to_qkv").reshape({b, len, d / 64, 192});
    auto q = rotate(rms(qkv.narrow(3, 0, 64), at::ones({64}))).transpose(1, 2);
    auto k = rotate(rms(qkv.narrow(3, 64, 64), at::ones({64}))).transpose(1, 2);
    auto v = qkv.narrow(3, 128, 64).transpose(1, 2);
    auto o = at::matmul(at::softmax(at::matmul(q, k.transpose(2, 3)) * 0.125, -1), v);
    o = o.transpose(1, 2).reshape({b, len, d});
    x = x + lin(o, p + ".attn.to_out") * t(p + ".scale1");
    auto g = lin(rms(x, t(p + ".norm2.weight")), p + ".ff.w1");
    const int64_t f = g.size(2) / 2;
    auto u = lin(at::silu(g.narrow(2, 0, f)) * g.narrow(2, f, f), p + ".ff.w2");
    x = x + u * t(p + ".scale2");
  }
  x = at::layer_norm(x, {d}, t("decoder.norm_out.weight"), t("decoder.norm_out.bias"), 1e-5);
  x = lin(x, "decoder.proj_out").narrow(1, 0, n);
  // The permutation puts each patch axis right behind its cell axis, so the reshape can merge T
  // with 4, h with 16 and w with 16. A 2 x 3 x 2 latent becomes 8 frames of 48 x 32 pixels.
  return x.reshape({b, T, h, w, 3, 4, 16, 16}).permute({0, 4, 1, 5, 2, 6, 3, 7}).reshape({b, 3, 4 * T, 16 * h, 16 * w});
}

TEST(H3DecoderPass, EqualsTheReferenceFormulas) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3VideoVAE vae;
  // Must match the block count passed to referencePass below, which runs just the blocks it is
  // told to.
  vae.blocks = 2;
  vae.write(dir / "vae.safetensors");
  H3VideoDecoder decoder((dir / "vae.safetensors").string(), at::kFloat);
  core::Checkpoint ck((dir / "vae.safetensors").string());
  auto z = fixtures::randomTensor({2, 24, 2, 3, 2}, at::kFloat, 9);
  auto got = decoder.decodePixels(z);
  auto want = referencePass(ck, z, 2);
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-4)) << (got - want).abs().max().item<float>();
}

TEST(H3DecoderPass, CellCoordinatesCarryHalfPrecision) {
  EXPECT_EQ(H3VideoDecoder::cellCoordinate(0, 2), -0.5f);
  EXPECT_EQ(H3VideoDecoder::cellCoordinate(1, 2), 0.5f);
  EXPECT_EQ(H3VideoDecoder::cellCoordinate(0, 3), -0.66674805f);
  EXPECT_EQ(H3VideoDecoder::cellCoordinate(1, 3), 0.0f);
  EXPECT_EQ(H3VideoDecoder::cellCoordinate(2, 3), 0.66699219f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(H3VideoDecoder::cellCoordinate(i, 16), -0.9375f + 0.125f * i);
}

TEST(H3DecoderPass, SuffixRowsAndHighChannelsStayUnrotated) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3VideoVAE vae;
  vae.write(dir / "vae.safetensors");
  H3VideoDecoder decoder((dir / "vae.safetensors").string(), at::kFloat);
  auto [cos, sin] = decoder.ropeTable(2, 2, 2, 3);
  ASSERT_EQ(cos.sizes(), at::IntArrayRef({11, 24}));
  EXPECT_TRUE(cos.narrow(0, 8, 3).equal(at::ones({3, 24})));
  EXPECT_TRUE(sin.narrow(0, 8, 3).equal(at::zeros({3, 24})));
  for (int64_t axes : {2, 3}) {
    // Each axis rotates 16 channels: with two axes channels 32 to 63 must come back bit for bit,
    // with three 48 to 63.
    const int64_t a = 8 * axes;
    auto x = fixtures::randomTensor({1, 4, 2, 64});
    auto angles = fixtures::randomTensor({4, a});
    auto y = h3::decoderops::applyRope(x, angles.cos(), angles.sin());
    EXPECT_TRUE(y.narrow(3, 2 * a, 64 - 2 * a).equal(x.narrow(3, 2 * a, 64 - 2 * a))) << axes;
    EXPECT_FALSE(y.narrow(3, 0, 2 * a).equal(x.narrow(3, 0, 2 * a))) << axes;
    auto x1 = x.narrow(3, 0, a), x2 = x.narrow(3, a, a);
    auto c = angles.cos().view({1, 4, 1, a}), s = angles.sin().view({1, 4, 1, a});
    EXPECT_TRUE(at::allclose(y.narrow(3, 0, a), x1 * c - x2 * s, 1e-6, 1e-6));
    EXPECT_TRUE(at::allclose(y.narrow(3, a, a), x2 * c + x1 * s, 1e-6, 1e-6));
  }
}

TEST(H3DecoderPass, HeadsOutClearsNaNAndInfinity) {
  auto o = at::zeros({1, 2, 3, 64});
  o[0][0][1][5] = std::numeric_limits<float>::quiet_NaN();
  o[0][1][2][7] = std::numeric_limits<float>::infinity();
  o[0][1][0][0] = -std::numeric_limits<float>::infinity();
  auto y = h3::decoderops::fusedHeadsOut(o);
  ASSERT_EQ(y.sizes(), at::IntArrayRef({1, 3, 128}));
  EXPECT_EQ(y[0][1][5].item<float>(), 0.0f);
  // Heads are joined along the channels, so head 1 starts at 64 and its channel 7 lands at 71.
  // Infinities become the largest finite floats, while NaN becomes 0.
  EXPECT_EQ(y[0][2][64 + 7].item<float>(), std::numeric_limits<float>::max());
  EXPECT_EQ(y[0][0][64].item<float>(), std::numeric_limits<float>::lowest());
  // The first half gates the second: 1 gates 3, so g[0] is silu(1) * 3, about 2.193.
  auto g = h3::fusedSwiGLU(at::tensor({1.0f, -2.0f, 3.0f, 4.0f}), h3::SwiGLURounding::silu);
  EXPECT_FLOAT_EQ(g[0].item<float>(), 3.0f / (1 + std::exp(-1.0f)));
}

}  // namespace

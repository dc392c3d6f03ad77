// The operations of the image decoders: channel-last convolution (whole and in row stripes),
// nearest upsampling and the convolution of an upsampled input, the fused group norm and chunked
// single-head attention.
#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

namespace {

at::Tensor referenceConv(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  const int64_t pad = w.size(1) / 2;
  return at::conv2d(x.permute({0, 3, 1, 2}), w.permute({0, 3, 1, 2}), b, {1, 1}, {pad, pad}).permute({0, 2, 3, 1});
}

float maxDiff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<float>();
}

TEST(ImageOps, ConvolutionWholeAndStripedMatchTheReference) {
  at::manual_seed(3);
  const at::Tensor x = at::randn({1, 9, 7, 5});
  for (int64_t k : {1, 3}) {
    const at::Tensor w = at::randn({4, k, k, 5}), b = at::randn({4});
    const at::Tensor want = referenceConv(x, w, b);
    const int64_t work = 9 * 7 * 5 * k * k;
    // Below the limit, just above it (two stripes), and one row per stripe.
    for (int64_t limit : {work, work - 1, work / 9, int64_t{1}}) {
      const at::Tensor got = core::conv2dChannelsLast(x, w, b, limit);
      ASSERT_EQ(got.sizes(), want.sizes());
      EXPECT_LT(maxDiff(got, want), 1e-4f) << "k " << k << " limit " << limit;
    }
  }
  const at::Tensor w = at::randn({4, 3, 3, 5}), b = at::randn({4});
  for (auto dt : {at::kBFloat16, at::kHalf}) {
    const at::Tensor got = core::conv2dChannelsLast(x.to(dt), w.to(dt), b.to(dt), 10);
    EXPECT_EQ(got.scalar_type(), dt);
    EXPECT_LT(maxDiff(got, referenceConv(x.to(dt).to(at::kFloat), w.to(dt).to(at::kFloat), b.to(dt).to(at::kFloat))),
              0.1f);
  }
  EXPECT_THROW(core::conv2dChannelsLast(x, at::randn({4, 3, 3, 6}), b), std::invalid_argument);
}

TEST(ImageOps, NearestUpsamplingRepeatsEachPixelTwiceEachWay) {
  const at::Tensor x = at::arange(12, at::kFloat).reshape({1, 2, 3, 2});
  const at::Tensor y = core::upsampleNearest2x(x);
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 4, 6, 2}));
  for (int64_t r = 0; r < 4; ++r)
    for (int64_t c = 0; c < 6; ++c) EXPECT_TRUE(at::equal(y[0][r][c], x[0][r / 2][c / 2]));
}

TEST(ImageOps, UpsampledConvolutionInStripesMatchesTheWholeUpsampledInput) {
  at::manual_seed(8);
  const at::Tensor x = at::randn({1, 5, 4, 6});
  for (int64_t k : {1, 3, 5}) {
    const at::Tensor w = at::randn({3, k, k, 6}), b = at::randn({3});
    const at::Tensor want = referenceConv(core::upsampleNearest2x(x), w, b);
    const int64_t work = 10 * 8 * 6 * k * k, row = work / 10;
    // One stripe, 7 + 3 rows, stripes of 3 rows starting on odd rows, one row per stripe.
    for (int64_t limit : {work, 7 * row, 3 * row, int64_t{1}}) {
      const at::Tensor got = core::conv2dUpsampled2xChannelsLast(x, w, b, limit);
      ASSERT_EQ(got.sizes(), want.sizes());
      EXPECT_LT(maxDiff(got, want), 1e-4f) << "k " << k << " limit " << limit;
    }
  }
  const at::Tensor xb = x.to(at::kBFloat16), w = at::randn({3, 3, 3, 6}).to(at::kBFloat16), b = at::randn({3}).to(at::kBFloat16);
  const at::Tensor got = core::conv2dUpsampled2xChannelsLast(xb, w, b, 1);
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  EXPECT_LT(maxDiff(got, core::conv2dChannelsLast(core::upsampleNearest2x(xb), w, b)), 0.1f);
}

TEST(ImageOps, GroupNormMatchesTheTwoPassFormulaWithAndWithoutSiLU) {
  at::manual_seed(5);
  // A large offset: a one-pass E[x^2] - mean^2 variance would lose the spread in float32.
  const at::Tensor x = at::randn({2, 5, 3, 64}) * 0.01 + 30;
  const at::Tensor w = at::randn({64}), b = at::randn({64});
  const at::Tensor nchw = x.permute({0, 3, 1, 2}).to(at::kDouble);
  const at::Tensor norm = at::group_norm(nchw, 32, {}, {}, 1e-6).permute({0, 2, 3, 1});
  const at::Tensor affine = norm * w.to(at::kDouble) + b.to(at::kDouble);
  EXPECT_LT(maxDiff(core::groupNorm(x, w, b, 32, 1e-6f, false), affine), 2e-3f);
  EXPECT_LT(maxDiff(core::groupNorm(x, w, b, 32, 1e-6f, true), at::silu(affine)), 2e-3f);
  const at::Tensor half = core::groupNorm(((x - 30) * 100).to(at::kHalf), w.to(at::kHalf), b.to(at::kHalf), 32, 1e-6f, true);
  EXPECT_EQ(half.scalar_type(), at::kHalf);
  EXPECT_LT(maxDiff(half, at::silu(at::group_norm((((x - 30) * 100).to(at::kHalf)).to(at::kFloat).permute({0, 3, 1, 2}), 32, {}, {}, 1e-6)
                                       .permute({0, 2, 3, 1}) * w + b)),
            0.05f);
  EXPECT_THROW(core::groupNorm(at::ones({1, 2, 2, 40}), at::ones({40}), at::ones({40}), 32, 1e-6f, false),
               std::invalid_argument);
}

TEST(ImageOps, AttentionInChunksEqualsOneSoftmaxOverAllRows) {
  at::manual_seed(6);
  const int64_t rows = 4097, width = 32;
  const at::Tensor q = at::randn({rows, width}), k = at::randn({rows, width}), v = at::randn({rows, width});
  const at::Tensor want = at::softmax(at::matmul(q, k.t()) / std::sqrt(32.0), -1).matmul(v);
  EXPECT_LT(maxDiff(core::singleHeadAttention(q, k, v), want), 1e-4f);  // chunks of 4096 and 1
  EXPECT_LT(maxDiff(core::singleHeadAttention(q.narrow(0, 0, 5), k, v, 2), want.narrow(0, 0, 5)), 1e-4f);
  EXPECT_THROW(core::singleHeadAttention(q, k, v, 0), std::invalid_argument);
}

}  // namespace

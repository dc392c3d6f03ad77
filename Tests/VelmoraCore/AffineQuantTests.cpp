#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AffineQuant, EightBitWordsHoldTheFirstCodeInTheLowestByte) {
  // scale 1 and bias -128 recover signed int8 values exactly
  const at::Tensor codes = at::tensor({int32_t(0u + (128u << 8) + (255u << 16) + (129u << 24))}, at::kInt)
                               .reshape({1, 1}).repeat({1, 8});
  const at::Tensor scales = at::ones({1, 1});
  const at::Tensor biases = at::full({1, 1}, -128.0f);
  const at::Tensor w = core::affineDequantize(codes, scales, biases, 32, 8);
  ASSERT_EQ(w.sizes(), (std::vector<int64_t>{1, 32}));
  EXPECT_EQ(w[0][0].item<float>(), -128.0f);
  EXPECT_EQ(w[0][1].item<float>(), 0.0f);
  EXPECT_EQ(w[0][2].item<float>(), 127.0f);
  EXPECT_EQ(w[0][3].item<float>(), 1.0f);
}

TEST(AffineQuant, QuantizeRoundTripsAndMatmulEqualsDequantisedProduct) {
  at::manual_seed(5);
  for (int64_t bits : {2, 4, 8}) {
    for (int64_t group : {32, 64, 128}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, group " + std::to_string(group));
      const at::Tensor w = at::randn({48, 256});
      const auto q = core::affineQuantize(w, group, bits);
      EXPECT_EQ(q.codes.sizes(), (std::vector<int64_t>{48, 256 * bits / 32}));
      const at::Tensor dq = core::affineDequantize(q.codes, q.scales, q.biases, group, bits);
      const float step = q.scales.max().item<float>();
      EXPECT_LE((dq - w).abs().max().item<float>(), step * 0.5f + 1e-5f);
      const at::Tensor x = at::randn({3, 7, 256});
      const at::Tensor y = core::quantizedMatmul(x, q.codes, q.scales, q.biases, true, group, bits);
      EXPECT_LT((y - at::matmul(x, dq.t())).abs().max().item<float>(), 1e-3f);
      const at::Tensor xt = at::randn({5, 48});
      const at::Tensor yt = core::quantizedMatmul(xt, q.codes, q.scales, q.biases, false, group, bits);
      EXPECT_LT((yt - at::matmul(xt, dq)).abs().max().item<float>(), 1e-3f);
    }
  }
}

TEST(AffineQuant, RejectsFormatsAndShapesItCannotTake) {
  const at::Tensor w = at::randn({4, 64});
  EXPECT_THROW(core::affineQuantize(w, 48, 8), std::invalid_argument);
  EXPECT_THROW(core::affineQuantize(w, 64, 3), std::invalid_argument);
  EXPECT_THROW(core::affineQuantize(at::randn({4, 40}), 32, 8), std::invalid_argument);
  const auto q = core::affineQuantize(w, 64, 8);
  EXPECT_THROW(core::affineDequantize(q.codes, q.scales.narrow(0, 0, 2), q.biases, 64, 8), std::invalid_argument);
  EXPECT_THROW(core::quantizedMatmul(at::randn({2, 63}), q.codes, q.scales, q.biases, true, 64, 8),
               std::invalid_argument);
  EXPECT_THROW(core::affineDequantize(q.codes.to(at::kFloat), q.scales, q.biases, 64, 8), std::invalid_argument);
}

}  // namespace

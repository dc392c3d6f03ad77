/*
 * Pins the small-float decoders and rounding helpers to hand-computed values and to the tensor
 * library's own conversions. The decoders expand packed byte codes to a requested float type,
 * while float16Compute wraps a computation so that half inputs are widened first and the result
 * narrowed afterwards.
 */
#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(FloatCodes, E4M3DecodesNormalsSubnormalsAndNaN) {
  struct { uint8_t code; float value; } cases[] = {
      {0x00, 0.0f}, {0x38, 1.0f}, {0x3C, 1.5f}, {0x30, 0.5f}, {0x40, 2.0f}, {0x44, 3.0f},
      {0x01, 0.001953125f}, {0x07, 0.013671875f}, {0x7E, 448.0f}, {0xFE, -448.0f}, {0x80, -0.0f},
  };
  // For example, 0x7E has exponent field 15 and fraction 6, giving 2^(15-7) * 1.75 = 448; 0x01 is
  // subnormal, 2^-6 / 8.
  for (const auto& c : cases) EXPECT_EQ(core::float8E4M3Value(c.code), c.value) << int(c.code);
  EXPECT_TRUE(std::isnan(core::float8E4M3Value(0x7F)));
  EXPECT_TRUE(std::isnan(core::float8E4M3Value(0xFF)));
  const at::Tensor all = at::arange(256, at::kInt).to(at::kByte);
  const at::Tensor bf = core::decodeFloat8E4M3(all, at::kBFloat16).to(at::kFloat);
  const at::Tensor f = core::decodeFloat8E4M3(all, at::kFloat);
  EXPECT_TRUE(at::allclose(bf, f, 0, 0, /*equal_nan=*/true));  // every e4m3 value is exact in bf16
}

TEST(FloatCodes, E2M1PairTakesHighNibbleFirst) {
  const at::Tensor codes = at::tensor({0x1F, 0x80}, at::kByte).reshape({1, 2});
  // Each byte holds two codes, so the last dimension doubles: 0x1F gives codes 1 and 15, or 0.5
  // and -6.
  const at::Tensor v = core::decodeE2M1(codes, at::kFloat);
  ASSERT_EQ(v.sizes(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(v[0][0].item<float>(), 0.5f);
  EXPECT_EQ(v[0][1].item<float>(), -6.0f);
  EXPECT_EQ(v[0][2].item<float>(), 0.0f);
  // The equality above can't tell -0 from +0, hence the sign bit check.
  EXPECT_FALSE(std::signbit(v[0][2].item<float>()));  // code 8 is +0
  EXPECT_THROW(core::decodeE2M1(at::zeros({2}, at::kInt), at::kFloat), std::invalid_argument);
}

TEST(FloatCodes, RoundingHelpersTieToEven) {
  // Near 1 bfloat16 steps by 1/128, so 1/256 lies exactly halfway.
  EXPECT_EQ(core::roundBfloat16(1.0f + 1.0f / 256), 1.0f);               // tie, even stays
  EXPECT_EQ(core::roundBfloat16(1.0f + 3.0f / 256), 1.0f + 4.0f / 256);  // tie, rounds up to even
  EXPECT_EQ(core::roundFloat16(1.0f + 1.0f / 2048), 1.0f);
  EXPECT_EQ(core::roundFloat16(70000.0f), INFINITY);
  const at::Tensor x = at::randn({1000});
  for (int i = 0; i < 1000; i += 97) {
    EXPECT_EQ(core::roundBfloat16(x[i].item<float>()), x[i].to(at::kBFloat16).item<float>());
  }
}

TEST(FloatCodes, Float16ComputeRunsInFloat32AndRoundsBack) {
  const at::Tensor a = at::randn({4, 4}).to(at::kHalf);
  const at::Tensor y = core::float16Compute({a, a}, [](const std::vector<at::Tensor>& in) {
    EXPECT_EQ(in[0].scalar_type(), at::kFloat);
    return at::matmul(in[0], in[1]);
  });
  EXPECT_EQ(y.scalar_type(), at::kHalf);
  // Exact equality holds only if rounding to float16 happens once, after the whole product.
  EXPECT_TRUE(at::equal(y, at::matmul(a.to(at::kFloat), a.to(at::kFloat)).to(at::kHalf)));
  const at::Tensor f = at::randn({2});
  EXPECT_EQ(core::float16Compute({f}, [](const auto& in) { return in[0] * 2; }).scalar_type(), at::kFloat);
}

}  // namespace

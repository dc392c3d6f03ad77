// The one-pass element-wise steps of a Qwen-Image block against the float32 array chains they
// replace: the same bits for every value (NaN where the chain gives NaN), row tails included, on
// every CPU class here.
#include "QwenImage/QwenImageRows.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using at::Tensor;

// Random bfloat16 rows of mixed magnitudes with a NaN, both infinities and a zero row.
Tensor rowsOf(int64_t rows, int64_t width, uint64_t seed) {
  at::manual_seed(seed);
  Tensor x = at::randn({rows, width}) * at::exp(at::randn({rows, width}) * 3);
  x[1].zero_();
  x[2][0] = std::numeric_limits<float>::quiet_NaN();
  x[3][width - 1] = std::numeric_limits<float>::infinity();
  x[4][width / 2] = -std::numeric_limits<float>::infinity();
  return x.to(at::kBFloat16);
}

// Equal bits wherever the expected value is a number, NaN wherever it is NaN.
void expectSameValues(const Tensor& got, const Tensor& want) {
  ASSERT_EQ(got.sizes(), want.sizes());
  ASSERT_EQ(got.scalar_type(), want.scalar_type());
  const Tensor nan = at::isnan(want);
  EXPECT_TRUE(at::equal(at::isnan(got), nan));
  const Tensor g = got.view(at::kShort).masked_fill(nan, 0), w = want.view(at::kShort).masked_fill(nan, 0);
  EXPECT_TRUE(at::equal(g, w)) << (g != w).sum().item<int64_t>() << " values differ";
}

TEST(QwenImageRows, EachStepGivesTheBitsOfItsFloat32Chain) {
  fixtures::forEachCpuClass([](core::CpuClass) {
    for (const int64_t width : {35, 64, 200}) {
      SCOPED_TRACE("width " + std::to_string(width));
      const Tensor x = rowsOf(7, width, 1), y = rowsOf(7, width, 2);
      const Tensor gate = at::tanh(at::randn({1, width}) * 2).to(at::kBFloat16);
      const Tensor factor = 1.0 + at::randn({1, width}).to(at::kBFloat16).to(at::kFloat);

      const auto norm = qwenimage::rows::modulatedNorm(x, factor, 1e-6f);
      ASSERT_TRUE(norm);
      expectSameValues(*norm, (core::layerNorm(x.to(at::kFloat), {}, {}, 1e-6f) * factor).to(at::kBFloat16));

      const auto residual = qwenimage::rows::gatedResidual(x, y, gate);
      ASSERT_TRUE(residual);
      expectSameValues(*residual, (x.to(at::kFloat) + y.to(at::kFloat) * gate.to(at::kFloat)).to(at::kBFloat16));

      if (width % 2 == 0) {
        const Tensor heads = x.view({7, width % 4 == 0 ? 2 : 1, -1});
        const int64_t d = heads.size(2);
        const Tensor weight = at::randn({d}) * 0.2 + 1, angles = at::randn({7, d / 2}) * 3;
        const auto turned = qwenimage::rows::normRope(heads, weight, at::cos(angles), at::sin(angles), 1e-6f);
        ASSERT_TRUE(turned);
        const Tensor n = core::rmsNorm(heads.to(at::kFloat), weight, 1e-6f);
        expectSameValues(*turned, core::ropeInterleaved(n, at::cos(angles).unsqueeze(1), at::sin(angles).unsqueeze(1))
                                      .to(at::kBFloat16));
      }

      const Tensor gateUp = at::cat({x, y}, 1);
      const auto act = qwenimage::rows::siluGate(gateUp);
      ASSERT_TRUE(act);
      const Tensor h = gateUp.to(at::kFloat);
      expectSameValues(*act, (at::silu(h.narrow(1, 0, width)) * h.narrow(1, width, width)).to(at::kBFloat16));
    }
  });
}

TEST(QwenImageRows, OtherOperandsAreLeftToTheChain) {
  const Tensor x = rowsOf(7, 64, 1);
  EXPECT_FALSE(qwenimage::rows::modulatedNorm(x.to(at::kFloat), at::ones({64}), 1e-6f));
  EXPECT_FALSE(qwenimage::rows::modulatedNorm(x, at::ones({32}), 1e-6f));
  EXPECT_FALSE(qwenimage::rows::gatedResidual(x, x.t().contiguous().t(), x[0]));
  EXPECT_FALSE(qwenimage::rows::gatedResidual(x, x, x.narrow(1, 0, 32)[0]));
  EXPECT_FALSE(qwenimage::rows::siluGate(x.narrow(1, 0, 63)));
  EXPECT_FALSE(qwenimage::rows::normRope(x.view({7, 2, 32}), at::ones({32}), at::ones({7, 8}), at::ones({7, 8}), 1e-6f));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/Compute/Bf16SmallRows.hpp"
#include "VelmoraCore/LinearLayer.hpp"

using fixtures::randomTensor;

namespace {

// Two float32 sums of the same K products in different orders differ by at most 2 K 2^-24 times
// the sum of the products' magnitudes.
at::Tensor reorderBound(const at::Tensor& x, const at::Tensor& w) {
  const double k = static_cast<double>(x.size(-1));
  return at::matmul(x.to(at::kDouble).abs(), w.to(at::kDouble).abs().t()) * (2.0 * k * 0x1p-24) + 1e-30;
}

void expectWithinReordering(const at::Tensor& y, const at::Tensor& reference, const at::Tensor& bound,
                            const std::string& what) {
  const at::Tensor excess = (y.to(at::kDouble) - reference.to(at::kDouble)).abs() - bound;
  EXPECT_LE(excess.max().item<double>(), 0.0) << what;
}

}  // namespace

// At every class: the AVX2 loop, or the portable one.
TEST(Bf16SmallRows, MatchesTheWidenedProductOnRaggedShapes) {
  fixtures::forEachCpuClass([](core::CpuClass) {
  struct Case {
    int64_t m, n, k;
  };
  // Rows 1 to 4 and the most taken, outputs that are no multiple of a block or a run of 8, inputs
  // below, at and past whole blocks of 16.
  const Case cases[] = {{1, 1, 1},   {1, 13, 15}, {2, 7, 16},   {2, 37, 17},  {3, 9, 100},
                        {4, 21, 257}, {3, 130, 4104}, {5, 11, 33}, {16, 19, 48}, {2, 1029, 4096}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k);
    const at::Tensor x = randomTensor({c.m, c.k}, at::kFloat, seed++);
    const at::Tensor w = randomTensor({c.n, c.k}, at::kBFloat16, seed++);
    const at::Tensor bias = randomTensor({c.n}, at::kBFloat16, seed++);
    const at::Tensor wide = w.to(at::kFloat);
    const at::Tensor bound = reorderBound(x, wide);
    const at::Tensor y = core::bf16SmallRowsProduct(x, w);
    ASSERT_EQ(y.scalar_type(), at::kFloat) << what;
    ASSERT_EQ(y.sizes(), (at::IntArrayRef{c.m, c.n})) << what;
    expectWithinReordering(y, at::matmul(x, wide.t()), bound, what);
    // The bias joins the float32 sum once.
    const at::Tensor yb = core::bf16SmallRowsProduct(x, w, bias);
    EXPECT_TRUE(at::equal(yb, y + bias.to(at::kFloat))) << what;
    // bfloat16 rows widen exactly: the same rows in float32 give the same bits.
    const at::Tensor xb = x.to(at::kBFloat16);
    EXPECT_TRUE(at::equal(core::bf16SmallRowsProduct(xb, w), core::bf16SmallRowsProduct(xb.to(at::kFloat), w)))
        << what;
    // Each output row depends on its own activation row alone, however the rows are grouped.
    EXPECT_TRUE(at::equal(core::bf16SmallRowsProduct(x.narrow(0, c.m - 1, 1), w), y.narrow(0, c.m - 1, 1))) << what;
  }
  });
}

// At every class: the few-row product where the CPU has AVX2, ATen's float32 one elsewhere.
TEST(Bf16SmallRows, LinearForwardTakesItForFewRowsOfABfloat16Weight) {
  fixtures::forEachCpuClass([](core::CpuClass) {
  const at::Tensor w = randomTensor({45, 200}, at::kBFloat16, 7), bias = randomTensor({45}, at::kBFloat16, 8);
  struct Case {
    at::Tensor x;
    at::ScalarType out;
  };
  const Case cases[] = {{randomTensor({2, 1, 200}, at::kBFloat16, 9), at::kBFloat16},
                        {randomTensor({3, 200}, at::kFloat, 10), at::kFloat},
                        {randomTensor({200}, at::kBFloat16, 11), at::kBFloat16}};
  for (const Case& c : cases) {
    const at::Tensor y = core::linearForward(c.x, w, bias);
    ASSERT_EQ(y.scalar_type(), c.out);
    std::vector<int64_t> shape = c.x.sizes().vec();
    shape.back() = 45;
    ASSERT_EQ(y.sizes(), at::IntArrayRef(shape));
    const at::Tensor x2 = c.x.to(at::kFloat).reshape({-1, 200});
    const at::Tensor exact = at::addmm(bias.to(at::kFloat), x2, w.to(at::kFloat).t());
    // Within the reordering bound before the final rounding, and one rounding to the output type.
    const at::Tensor rounding = exact.abs() * (c.out == at::kBFloat16 ? 0x1p-8 : 0.0);
    expectWithinReordering(y.reshape({-1, 45}), exact, reorderBound(x2, w.to(at::kFloat)) * 2 + rounding,
                           std::string(c10::toString(c.out)));
  }
  // More rows than the few-row product takes go through a float32 product, one rounding of each
  // sum with its bias.
  const at::Tensor many = randomTensor({core::kBf16SmallRows + 1, 200}, at::kBFloat16, 12);
  EXPECT_FALSE(core::bf16SmallRowsTakes(many, w));
  const at::Tensor wide = at::addmm(bias.to(at::kFloat), many.to(at::kFloat), w.to(at::kFloat).t());
  expectWithinReordering(core::linearForward(many, w, bias), wide,
                         reorderBound(many, w.to(at::kFloat)) * 2 + wide.abs() * 0x1p-8, "many rows");
  });
}

TEST(Bf16SmallRows, RefusesOperandsItCannotTake) {
  const at::Tensor w = at::zeros({8, 32}, at::kBFloat16);
  struct Case {
    const char* what;
    at::Tensor x, w;
    std::optional<at::Tensor> bias;
  };
  const Case cases[] = {
      {"float32 weight", at::zeros({2, 32}), at::zeros({8, 32}), std::nullopt},
      {"inputs that differ", at::zeros({2, 31}), w, std::nullopt},
      {"too many rows", at::zeros({core::kBf16SmallRows + 1, 32}), w, std::nullopt},
      {"float16 rows", at::zeros({2, 32}, at::kHalf), w, std::nullopt},
      {"three-axis rows", at::zeros({1, 2, 32}), w, std::nullopt},
      {"a short bias", at::zeros({2, 32}), w, at::zeros({7})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(core::bf16SmallRowsProduct(c.x, c.w, c.bias), std::invalid_argument) << c.what;
    if (!c.bias && c.x.dim() == 2) {
      EXPECT_FALSE(core::bf16SmallRowsTakes(c.x, c.w)) << c.what;
    }
  }
}

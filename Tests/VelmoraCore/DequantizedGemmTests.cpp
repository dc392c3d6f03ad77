#include "VelmoraCore/Compute/DequantizedGemm.hpp"
#include "VelmoraCore/Compute/Int8Dequantize.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/LinearLayer.hpp"

#include "Fixtures/ForEachCpuClass.hpp"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using core::int8::Bf16Epilogue;
using core::int8::WeightPanels;

at::Tensor codes(int64_t rows, int64_t cols, int64_t bound = 128) {
  return at::randint(-bound, bound, {rows, cols}, at::kInt).to(at::kChar);
}

// The chain of array operations the product stands for: the rows rotated, times the transposed
// dequantised weight in float32, each sum rounded to bfloat16, then times the scale and plus the
// bias, each in bfloat16.
at::Tensor chain(const at::Tensor& x, int64_t rowGroup, const at::Tensor& q, const WeightPanels& panels,
                 const Bf16Epilogue& e) {
  const at::Tensor xr = rowGroup ? core::int8::rotateRows(x, rowGroup) : x;
  const at::Tensor w = core::int8::dequantizeRows(q, panels.scale, panels.group, at::kBFloat16);
  at::Tensor y = at::matmul(xr.to(at::kFloat), w.to(at::kFloat).t()).to(at::kBFloat16);
  if (e.outScale.defined()) y = y * e.outScale;
  if (e.bias.defined()) y = y + e.bias;
  return y;
}

struct Case {
  int64_t m, n, k, weightGroup, rowGroup;
  bool scaled, epilogue;
};

// Partial micro tiles and tiles, several row tasks, column blocks and K blocks, every group.
const Case kCases[] = {
    {7, 70, 16, 0, 0, false, false},    {40, 200, 256, 256, 0, true, true},  {200, 130, 512, 64, 0, true, false},
    {17, 64, 256, 0, 256, false, true}, {400, 520, 64, 16, 0, false, true},  {45, 300, 1040, 0, 16, false, true},
    {13, 257, 48, 4, 0, true, true},    {201, 1100, 2048, 0, 64, true, true},
};

Bf16Epilogue epilogueFor(const Case& c) {
  if (!c.epilogue) return {};
  return {(at::rand({c.n}) * 0.02 + 0.001).to(at::kBFloat16), at::randn({c.n}).to(at::kBFloat16)};
}

// With one-hot rows each sum is a single product: the outputs are the dequantised weight itself,
// which equals dequantizeRows (and so the layers' weight()) bit for bit.
TEST(DequantizedGemm, OneHotRowsReadBackTheDequantisedWeightBitForBit) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(31);
  for (const Case& c : kCases) {
    if (c.rowGroup) continue;
    SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.k) + " group " + std::to_string(c.weightGroup));
    const at::Tensor q = codes(c.n, c.k);
    const WeightPanels panels{c.scaled ? at::rand({c.n}) * 0.01 + 0.001 : at::Tensor(), c.weightGroup};
    const Bf16Epilogue e = epilogueFor(c);
    const at::Tensor x = at::eye(c.k).to(at::kBFloat16);
    const at::Tensor y = core::int8::dequantizedGemm(x, 0, q, panels, e);
    at::Tensor want = core::int8::dequantizeRows(q, panels.scale, c.weightGroup, at::kBFloat16).t();
    if (e.outScale.defined()) want = want * e.outScale + e.bias;
    EXPECT_TRUE(at::equal(y, want));
  }
}

// Times the identity weight each output is one rotated value: the rows the product reads are
// rotateRows' bit for bit, every group, a partial last row panel included.
TEST(DequantizedGemm, IdentityWeightReadsBackTheRotatedRowsBitForBit) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(34);
  const at::Tensor identity = at::eye(512).to(at::kChar);
  const at::Tensor x = (at::randn({23, 512}) * 3).to(at::kBFloat16);
  for (int64_t group : {4, 16, 64, 256}) {
    SCOPED_TRACE("group " + std::to_string(group));
    EXPECT_TRUE(at::equal(core::int8::dequantizedGemm(x, group, identity, {}, {}), core::int8::rotateRows(x, group)));
  }
}

// Small integers multiply and add exactly in float32 whatever the order of the sums: the result
// is the chain's, bit for bit, rounding of the sums, the rotated rows and the epilogue included.
TEST(DequantizedGemm, ExactSumsGiveTheArrayChainsBits) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(32);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
    const at::Tensor q = codes(c.n, c.k, 8);
    // Power-of-two scales keep the products exact.
    const WeightPanels panels{c.scaled ? at::pow(2.0, at::randint(-3, 3, {c.n})).to(at::kFloat) : at::Tensor(),
                              c.weightGroup};
    const Bf16Epilogue e = epilogueFor(c);
    const at::Tensor x = at::randint(-3, 4, {c.m, c.k}).to(at::kBFloat16);
    EXPECT_TRUE(at::equal(core::int8::dequantizedGemm(x, c.rowGroup, q, panels, e), chain(x, c.rowGroup, q, panels, e)));
  }
}

// Rounded operands: each output is one rounding of a float32 sum, within a bfloat16 ulp of the
// float64 product of the same rotated rows and weight, and within one of ATen's native product.
TEST(DequantizedGemm, RandomRowsMatchTheFloat64ProductToOneRounding) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(33);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
    const at::Tensor q = codes(c.n, c.k);
    const WeightPanels panels{c.scaled ? at::rand({c.n}) * 0.01 + 0.001 : at::Tensor(), c.weightGroup};
    const at::Tensor x = at::randn({c.m, c.k}).to(at::kBFloat16);
    const at::Tensor y = core::int8::dequantizedGemm(x, c.rowGroup, q, panels, {}).to(at::kDouble);
    const at::Tensor xr = c.rowGroup ? core::int8::rotateRows(x, c.rowGroup) : x;
    const at::Tensor w = core::int8::dequantizeRows(q, panels.scale, c.weightGroup, at::kBFloat16);
    const at::Tensor exact = at::matmul(xr.to(at::kDouble), w.to(at::kDouble).t());
    // The float32 sums' own error stays far below a bfloat16 ulp of the row's typical magnitude.
    const at::Tensor typical = exact.pow(2).mean(1, true).sqrt();
    const at::Tensor ulp = at::pow(2.0, at::floor(at::log2(at::maximum(exact.abs(), typical))) - 7);
    EXPECT_TRUE(((y - exact).abs() <= ulp).all().item<bool>());
    const at::Tensor native = core::linearForward(xr, w).to(at::kDouble);
    EXPECT_TRUE(((y - native).abs() <= ulp).all().item<bool>());
  }
}

// Each output is one task's sum in K order whichever thread runs the task, its own or one taken
// from a busier thread: the bits do not depend on the thread count.
TEST(DequantizedGemm, EveryThreadCountGivesTheSameBits) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(35);
  const int64_t m = 600, n = 1300, k = 256;  // 4 row tasks by 6 column blocks
  const at::Tensor q = codes(n, k);
  const WeightPanels panels{at::rand({n}) * 0.01 + 0.001, 256};
  const Bf16Epilogue e{(at::rand({n}) * 0.02 + 0.001).to(at::kBFloat16), at::randn({n}).to(at::kBFloat16)};
  const at::Tensor x = at::randn({m, k}).to(at::kBFloat16);
  const int threads = at::get_num_threads();
  at::set_num_threads(1);
  const at::Tensor one = core::int8::dequantizedGemm(x, 64, q, panels, e);
  for (const int t : {3, 5, 7}) {
    at::set_num_threads(t);
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT_TRUE(at::equal(core::int8::dequantizedGemm(x, 64, q, panels, e), one));
  }
  at::set_num_threads(threads);
}

// A weight that is not finite reaches every output it enters, so that the render's finite check
// sees it; the others keep their values.
TEST(DequantizedGemm, NonFiniteWeightsReachTheirOutputs) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  at::manual_seed(34);
  const int64_t m = 30, n = 130, k = 256;
  const at::Tensor q = codes(n, k);
  at::Tensor scale = at::rand({n}) * 0.01 + 0.001;
  scale[3] = std::numeric_limits<float>::quiet_NaN();
  scale[70] = std::numeric_limits<float>::infinity();
  const at::Tensor x = at::randn({m, k}).to(at::kBFloat16);
  for (const int64_t group : {int64_t(0), int64_t(256)}) {
    const at::Tensor y = core::int8::dequantizedGemm(x, 0, q, {scale, group}, {}).to(at::kFloat);
    EXPECT_TRUE(at::isnan(y.select(1, 3)).all().item<bool>());
    EXPECT_FALSE(at::isfinite(y.select(1, 70)).any().item<bool>());
    EXPECT_EQ(at::isfinite(y).sum().item<int64_t>(), m * (n - 2));
  }
}

// Below the AVX-512 BF16 class the layers take the float32 panel product (FloatPanelGemmTests):
// this kernel is not taken, and a direct call says why.
TEST(DequantizedGemm, IsTakenOnlyAtTheAvx512Bf16Class) {
  const at::Tensor x = at::zeros({4, 256}, at::kBFloat16), q = at::zeros({8, 256}, at::kChar);
  fixtures::forEachCpuClass([&](core::CpuClass c) {
    EXPECT_EQ(core::int8::dequantizedGemmTakes(256, 0, 0), c == core::CpuClass::avx512Bf16);
    if (c == core::CpuClass::avx512Bf16) return;
    try {
      core::int8::dequantizedGemm(x, 0, q, {}, {});
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("on a CPU without AVX-512 BF16"), std::string::npos) << error.what();
    }
  });
}

TEST(DequantizedGemm, RefusesOperandsItCannotTake) {
  if (!core::int8::dequantizedGemmTakes(16, 0, 0)) GTEST_SKIP() << "no AVX-512 BF16";
  const at::Tensor x = at::zeros({4, 256}, at::kBFloat16), q = at::zeros({8, 256}, at::kChar);
  struct { at::Tensor x, q; WeightPanels panels; Bf16Epilogue e; const char* message; } cases[] = {
      {x.to(at::kFloat), q, {}, {}, "must be a two-axis bfloat16 array"},
      {x, at::zeros({8, 128}, at::kChar), {}, {}, "for codes [8, 128]"},
      {x.narrow(1, 0, 40), q.narrow(1, 0, 40), {}, {}, "rows of 40"},
      {x, q, {at::Tensor(), 32}, {}, "rotation groups 32"},
      {x, q, {at::ones({7}), 0}, {}, "scale [7] must hold 8 float32 values"},
      {x, q, {}, {at::ones({8}), at::Tensor()}, "outScale [8] must hold 8 bfloat16 values"},
  };
  for (const auto& c : cases) {
    try {
      core::int8::dequantizedGemm(c.x, 0, c.q, c.panels, c.e);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace

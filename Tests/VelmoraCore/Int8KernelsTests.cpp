#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/ConvRot.hpp"

#include "Fixtures/ForEachCpuClass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using core::int8::Path;
using core::int8::Scaling;

at::Tensor randomCodes(int64_t rows, int64_t cols) {
  return at::randint(-128, 128, {rows, cols}, at::kInt).to(at::kChar);
}

// The same bits in every element, NaN counting as equal to NaN (at::equal takes no NaN for equal).
::testing::AssertionResult sameBitsNanAsNan(const at::Tensor& got, const at::Tensor& want) {
  const at::Tensor nan = at::isnan(want);
  if (!at::equal(at::isnan(got), nan)) return ::testing::AssertionFailure() << "NaNs in other places";
  const auto bits = want.element_size() == 2 ? at::kShort : at::kInt;
  if (!at::equal(got.masked_fill(nan, 0).view(bits), want.masked_fill(nan, 0).view(bits))) {
    return ::testing::AssertionFailure() << "other bits";
  }
  return ::testing::AssertionSuccess();
}

// float(sum xq w) * (xs * ws) or (float(sum xq w) * xs) * ws, rounded to the output dtype, then
// the bias added in that dtype.
at::Tensor reference(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                     const at::Tensor& ws, const at::Tensor& bias, at::ScalarType dt,
                     Scaling scaling = Scaling::combined) {
  const at::Tensor acc = at::matmul(xq.to(at::kLong), w.to(at::kLong).t()).to(at::kFloat);
  at::Tensor y = (scaling == Scaling::combined ? acc * (xs.unsqueeze(1) * ws.unsqueeze(0))
                                               : acc * xs.unsqueeze(1) * ws.unsqueeze(0))
                     .to(dt);
  if (bias.defined()) y = (y.to(at::kFloat) + bias.to(dt).to(at::kFloat)).to(dt);
  return y;
}

TEST(Int8Kernels, ScaledGemmPathsAgreeBitForBitOnRaggedShapes) {
  at::manual_seed(11);
  struct { int64_t m, n, k; bool bias; at::ScalarType dt; } cases[] = {
      {1, 1, 1, false, at::kFloat},      {7, 70, 13, true, at::kBFloat16},
      {13, 129, 260, true, at::kFloat},  {100, 65, 5, false, at::kBFloat16},
      {6, 64, 4, true, at::kBFloat16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const at::Tensor xq = randomCodes(c.m, c.k), w = randomCodes(c.n, c.k);
    const at::Tensor xs = at::rand({c.m}) * 0.01, ws = at::rand({c.n}) * 0.01;
    const at::Tensor bias = c.bias ? at::randn({c.n}) : at::Tensor();
    const std::optional<at::Tensor> b = c.bias ? std::optional<at::Tensor>(bias) : std::nullopt;
    const at::Tensor portable = core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::portable);
    EXPECT_TRUE(at::equal(portable, reference(xq, w, xs, ws, bias, c.dt)));
    EXPECT_TRUE(at::equal(core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::portable, Scaling::rowFirst),
                          reference(xq, w, xs, ws, bias, c.dt, Scaling::rowFirst)));
    if (core::int8::cpuHasVnni()) {
      EXPECT_TRUE(at::equal(core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::vnni), portable));
      EXPECT_TRUE(at::equal(core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::vnni, Scaling::rowFirst),
                            core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::portable, Scaling::rowFirst)));
    }
  }
}

// Shapes that cut every blocking of the VNNI kernel: partial micro tiles, several row and
// column tasks, several K blocks and K not a multiple of 4.
TEST(Int8Kernels, PackedWeightRoundTripsAndMultipliesLikeThePlainOne) {
  at::manual_seed(13);
  struct { int64_t m, n, k; bool bias; at::ScalarType dt; } cases[] = {
      {1, 1, 1, false, at::kFloat},       {5, 63, 3, true, at::kBFloat16},
      {397, 300, 1029, true, at::kBFloat16}, {193, 257, 517, false, at::kFloat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const at::Tensor xq = randomCodes(c.m, c.k), w = randomCodes(c.n, c.k);
    const core::int8::PackedWeight packed(w);
    EXPECT_EQ(packed.rows(), c.n);
    EXPECT_EQ(packed.cols(), c.k);
    EXPECT_TRUE(at::equal(packed.unpack(), w));
    if (!core::int8::cpuHasVnni()) continue;
    const at::Tensor xs = at::rand({c.m}) * 0.01, ws = at::rand({c.n}) * 0.01;
    const std::optional<at::Tensor> b = c.bias ? std::optional<at::Tensor>(at::randn({c.n})) : std::nullopt;
    const at::Tensor portable = core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::portable);
    EXPECT_TRUE(at::equal(core::int8::scaledGemm(xq, packed, xs, ws, b, c.dt), portable));
  }
  EXPECT_THROW(core::int8::PackedWeight(at::zeros({4, 4})), std::invalid_argument);
}

// The fused quantiser and GEMM against its two steps at every class that has an int8 GEMM: partial
// 6-row panels, ragged columns, every group, both scalings, and rows of zeros, a huge value and
// an infinity; the portable class refuses it.
TEST(Int8Kernels, QuantizedGemmIsTheQuantiserThenTheGemm) {
  at::manual_seed(14);
  fixtures::forEachCpuClass([](core::CpuClass) {
  if (core::int8::fastestPath() == Path::portable) {
    EXPECT_THROW(core::int8::quantizedGemm(at::zeros({2, 256}, at::kBFloat16), 256, randomCodes(8, 256), at::ones({8}),
                                           std::nullopt, at::kFloat),
                 std::invalid_argument);
    return;
  }
  struct { int64_t m, n, k, group; bool bias; at::ScalarType dt; Scaling scaling; } cases[] = {
      {1, 1, 256, 256, false, at::kFloat, Scaling::combined},
      {7, 65, 768, 4, true, at::kBFloat16, Scaling::rowFirst},
      {13, 300, 512, 16, true, at::kFloat, Scaling::rowFirst},
      {200, 129, 1280, 64, false, at::kBFloat16, Scaling::combined},
      {401, 257, 256, 256, true, at::kBFloat16, Scaling::rowFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    at::Tensor x = at::randn({c.m, c.k});
    x[0][c.k - 1] = 1e30;
    if (c.m > 3) {
      x[1].zero_();
      x[2][3] = std::numeric_limits<float>::infinity();
    }
    x = x.to(at::kBFloat16);
    const at::Tensor w = randomCodes(c.n, c.k), ws = at::rand({c.n}) * 0.01;
    const std::optional<at::Tensor> b = c.bias ? std::optional<at::Tensor>(at::randn({c.n})) : std::nullopt;
    const auto [codes, xs] = core::int8::quantizeRows(x, c.group);
    const at::Tensor want = core::int8::scaledGemm(codes, w, xs, ws, b, c.dt, core::int8::fastestPath(), c.scaling);
    // The infinity's row has scale inf: inf x 0 is NaN wherever its dot product is 0, on every path.
    EXPECT_TRUE(sameBitsNanAsNan(core::int8::quantizedGemm(x, c.group, w, ws, b, c.dt, c.scaling), want));
  }
  const at::Tensor w = randomCodes(8, 256), ws = at::ones({8});
  EXPECT_THROW(core::int8::quantizedGemm(at::zeros({2, 256}), 256, w, ws, std::nullopt, at::kFloat),
               std::invalid_argument);
  EXPECT_THROW(core::int8::quantizedGemm(at::zeros({2, 200}, at::kBFloat16), 4, randomCodes(8, 200), ws,
                                         std::nullopt, at::kFloat),
               std::invalid_argument);
  EXPECT_THROW(core::int8::quantizedGemm(at::zeros({2, 256}, at::kBFloat16), 8, w, ws, std::nullopt, at::kFloat),
               std::invalid_argument);
  EXPECT_THROW(core::int8::quantizedGemm(at::zeros({2, 256}, at::kBFloat16), 4, w, at::ones({7}), std::nullopt,
                                         at::kFloat),
               std::invalid_argument);
  });
}

// Shapes that cut every blocking of the AVX2 kernel: one row and partial 6-row panels, several
// row and column tasks, column counts off the 8-, 16- and 256-column steps, K odd, off the 16-value
// step of the weight widening and across the 256-value K blocks; scales that overflow or are NaN.
// The fastest path of every class agrees with the portable one.
TEST(Int8Kernels, ScaledGemmOfEveryClassAgreesWithPortableBitForBit) {
  at::manual_seed(17);
  struct { int64_t m, n, k; bool bias; at::ScalarType dt; } cases[] = {
      {1, 1, 1, false, at::kFloat},         {1, 300, 517, true, at::kBFloat16},
      {2, 17, 2, true, at::kFloat},         {5, 8, 31, false, at::kBFloat16},
      {6, 16, 16, true, at::kBFloat16},     {7, 70, 13, true, at::kFloat},
      {13, 257, 260, false, at::kFloat},    {100, 65, 5, true, at::kBFloat16},
      {193, 513, 1029, true, at::kBFloat16}, {397, 300, 768, false, at::kFloat},
      {397, 264, 255, true, at::kFloat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const at::Tensor xq = randomCodes(c.m, c.k), w = randomCodes(c.n, c.k);
    at::Tensor xs = at::rand({c.m}) * 0.01, ws = at::rand({c.n}) * 0.01;
    ws[0] = 1e30f;
    if (c.n > 9) ws[9] = std::nanf("");
    const std::optional<at::Tensor> b = c.bias ? std::optional<at::Tensor>(at::randn({c.n})) : std::nullopt;
    for (const auto scaling : {Scaling::combined, Scaling::rowFirst}) {
      const at::Tensor portable = core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, Path::portable, scaling);
      fixtures::forEachCpuClass([&](core::CpuClass) {
        const at::Tensor fast = core::int8::scaledGemm(xq, w, xs, ws, b, c.dt, core::int8::fastestPath(), scaling);
        EXPECT_TRUE(at::equal(fast.view(at::kByte), portable.view(at::kByte)));
      });
    }
  }
}

TEST(Int8Kernels, LongestRowOfExtremeCodesDoesNotOverflow) {
  const int64_t k = 131071;
  const at::Tensor xq = at::full({1, k}, -128, at::kChar);
  const at::Tensor w = at::full({2, k}, -128, at::kChar);
  w[1].fill_(127);
  const at::Tensor one = at::ones({1}), ones = at::ones({2});
  for (const auto& [path, present] : {std::pair{Path::vnni, core::int8::cpuHasVnni()},
                                     std::pair{Path::avx2, core::int8::cpuHasAvx2()}}) {
    if (!present) continue;
    const at::Tensor y = core::int8::scaledGemm(xq, w, one, ones, std::nullopt, at::kFloat, path);
    EXPECT_EQ(y[0][0].item<float>(), static_cast<float>(16384LL * k));
    EXPECT_EQ(y[0][1].item<float>(), static_cast<float>(-16256LL * k));
  }
}

TEST(Int8Kernels, ScaledGemmRejectsOperandsItCannotTake) {
  const at::Tensor x = randomCodes(4, 8), w = randomCodes(3, 8);
  const at::Tensor xs = at::ones({4}), ws = at::ones({3});
  auto call = [&](const at::Tensor& a, const at::Tensor& b, const at::Tensor& sa, const at::Tensor& sb,
                  at::ScalarType dt) {
    core::int8::scaledGemm(a, b, sa, sb, std::nullopt, dt, Path::portable);
  };
  EXPECT_THROW(call(x, randomCodes(3, 9), xs, ws, at::kFloat), std::invalid_argument);
  EXPECT_THROW(call(x.to(at::kFloat), w, xs, ws, at::kFloat), std::invalid_argument);
  EXPECT_THROW(call(x, w, at::ones({3}), ws, at::kFloat), std::invalid_argument);
  EXPECT_THROW(call(x, w, xs, ws.to(at::kDouble), at::kFloat), std::invalid_argument);
  EXPECT_THROW(call(x, w, xs, ws, at::kHalf), std::invalid_argument);
  EXPECT_THROW(call(x.reshape({32}), w, xs, ws, at::kFloat), std::invalid_argument);
  EXPECT_THROW(call(at::zeros({50000, 1}, at::kChar), at::zeros({50000, 1}, at::kChar),
                    at::ones({50000}), at::ones({50000}), at::kFloat),
               std::invalid_argument);
  EXPECT_THROW(core::int8::scaledGemm(x, w, xs, ws, at::ones({4}), at::kFloat, Path::portable),
               std::invalid_argument);
}

TEST(Int8Kernels, RowQuantiserRotatesLikeConvRotThenRoundsThroughBfloat16) {
  at::manual_seed(12);
  for (int64_t group : {4, 16, 64, 256}) {
    SCOPED_TRACE(group);
    const at::Tensor x = at::randn({5, 512}).to(at::kBFloat16);
    const auto [codes, scales] = core::int8::quantizeRows(x, group);
    const at::Tensor rotated = core::roundThrough(
        core::ConvRot::rotate(x.to(at::kFloat), core::ConvRot::hadamardTensor(group), group),
        at::kBFloat16);
    const at::Tensor want = at::clamp_min(rotated.abs().amax(-1) / 127.0f, 1e-30);
    EXPECT_LT(((scales - want).abs() / want).max().item<float>(), 1e-2f);
    const at::Tensor q = at::round(core::roundThrough(rotated / core::roundThrough(scales, at::kBFloat16).unsqueeze(1), at::kBFloat16));
    EXPECT_LE((codes.to(at::kFloat) - q).abs().max().item<float>(), 1.0f);
    EXPECT_GE(codes.to(at::kFloat).abs().amax(-1).min().item<float>(), 126.0f);
  }
}

// The row quantiser of every class agrees with the portable one.
TEST(Int8Kernels, RowQuantiserPathsAgreeBitForBit) {
  at::manual_seed(15);
  // rows of ordinary, huge, tiny (subnormal after rotation), zero and infinite values
  at::Tensor x = at::randn({7, 1024});
  x[1] *= 1e30;
  x[2] *= 1e-39;
  x[3].zero_();
  x[4][5] = 7.0;
  x[5][300] = std::numeric_limits<float>::infinity();
  x = x.to(at::kBFloat16);
  for (int64_t group : {4, 16, 64, 256}) {
    SCOPED_TRACE(group);
    const auto [codes, scales] = core::int8::quantizeRows(x, group, Path::portable);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const auto [fcodes, fscales] = core::int8::quantizeRows(x, group);
      EXPECT_TRUE(at::equal(codes, fcodes));
      EXPECT_TRUE(at::equal(scales.view(at::kInt), fscales.view(at::kInt)));
    });
  }
}

// The stages against the g x g product in double, and the rounding: a bfloat16 row rotates to the
// bfloat16 rounding of its float32 rotation. Widths of one group up to several, a multiple of 16
// that is not one of 256, and rows long enough to rotate in pieces on several threads.
TEST(Int8Kernels, RowRotationIsTheHadamardProductRoundedOnceOnEveryPath) {
  at::manual_seed(16);
  for (int64_t group : {4, 16, 64, 256}) {
    for (int64_t k : {int64_t(48), int64_t(256), int64_t(768), int64_t(1280), int64_t(3072)}) {
      if (k % group != 0) continue;
      SCOPED_TRACE(std::to_string(group) + " " + std::to_string(k));
      at::Tensor x = at::randn({5, k});
      x[1] *= 1e-20;
      const at::Tensor want = core::ConvRot::rotate(x.to(at::kDouble), core::ConvRot::hadamardTensor(group).to(at::kDouble), group);
      const at::Tensor y = core::int8::rotateRows(x, group, Path::portable);
      EXPECT_LE(((y.to(at::kDouble) - want).abs() / want.abs().amax(-1, true)).max().item<double>(), 1e-6);
      const at::Tensor h = core::int8::rotateRows(x.to(at::kBFloat16), group, Path::portable);
      EXPECT_TRUE(at::equal(h, core::int8::rotateRows(x.to(at::kBFloat16).to(at::kFloat), group, Path::portable).to(at::kBFloat16)));
      if (!core::int8::cpuHasAvx2()) continue;
      EXPECT_TRUE(at::equal(core::int8::rotateRows(x, group, Path::avx2), y));
      EXPECT_TRUE(at::equal(core::int8::rotateRows(x.to(at::kBFloat16), group, Path::avx2), h));
    }
  }
  const at::Tensor x = at::zeros({2, 64});
  EXPECT_THROW(core::int8::rotateRows(x, 8), std::invalid_argument);
  EXPECT_THROW(core::int8::rotateRows(x.to(at::kHalf), 16), std::invalid_argument);
  EXPECT_THROW(core::int8::rotateRows(at::zeros({2, 40}), 4), std::invalid_argument);
  EXPECT_THROW(core::int8::rotateRows(at::zeros({2, 64}), 256), std::invalid_argument);
  EXPECT_THROW(core::int8::rotateRows(at::zeros({1, 2, 64}), 4), std::invalid_argument);
}

TEST(Int8Kernels, RowQuantiserEdgeRows) {
  const auto [codes, scales] = core::int8::quantizeRows(at::zeros({2, 5376}, at::kBFloat16), 256);
  EXPECT_EQ(scales[0].item<float>(), 1e-30f);
  EXPECT_EQ(codes.abs().max().item<int8_t>(), 0);
  // a single spike rotates into a flat group of equal magnitudes
  at::Tensor spike = at::zeros({1, 16384}, at::kBFloat16);
  spike[0][0] = 3.0;
  const auto [c2, s2] = core::int8::quantizeRows(spike, 256);
  EXPECT_FLOAT_EQ(s2[0].item<float>(), 3.0f / 16 / 127);
  // 0.1875 / bf16(0.1875 / 127) = 126.68 rounds through bfloat16 to 126.5, then to even 126
  EXPECT_EQ(c2.narrow(1, 0, 256).abs().min().item<int8_t>(), 126);
  EXPECT_EQ(c2.narrow(1, 0, 256).abs().max().item<int8_t>(), 126);
  EXPECT_EQ(c2.narrow(1, 256, 16384 - 256).abs().max().item<int8_t>(), 0);
}

TEST(Int8Kernels, RowQuantiserRejectsInputsItCannotTake) {
  const at::Tensor x = at::zeros({2, 512}, at::kBFloat16);
  EXPECT_THROW(core::int8::quantizeRows(x, 8), std::invalid_argument);
  EXPECT_THROW(core::int8::quantizeRows(x, 0), std::invalid_argument);
  EXPECT_THROW(core::int8::quantizeRows(x.to(at::kFloat), 16), std::invalid_argument);
  EXPECT_THROW(core::int8::quantizeRows(at::zeros({2, 300}, at::kBFloat16), 4), std::invalid_argument);
  EXPECT_THROW(core::int8::quantizeRows(at::zeros({1, 16640}, at::kBFloat16), 4), std::invalid_argument);
  EXPECT_THROW(core::int8::quantizeRows(at::zeros({1, 2, 512}, at::kBFloat16), 4), std::invalid_argument);
}

}  // namespace

// Few rows against int8 or offset uint8 codes: the vector paths agree bit for bit on shapes that
// cut every block (rows 1 to 5 and the most taken, outputs no multiple of a block or run, inputs
// past whole blocks of 16), and the path of every class stays within float32 reordering of the
// exact product.
TEST(Int8Kernels, SmallRowsPathsAgreeBitForBitOnRaggedShapes) {
  at::manual_seed(17);
  struct { int64_t m, n, k; } cases[] = {{1, 1, 1},  {1, 13, 15}, {2, 7, 16},   {2, 37, 17},
                                         {3, 9, 100}, {4, 21, 257}, {5, 130, 4104}, {16, 19, 48}};
  for (const auto& c : cases) {
    for (const bool offset : {false, true}) {
      SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                   (offset ? " offset" : ""));
      const at::Tensor x = at::randn({c.m, c.k});
      const at::Tensor codes = offset ? at::randint(0, 256, {c.n, c.k}, at::kInt).to(at::kByte) : randomCodes(c.n, c.k);
      const at::Tensor values = codes.to(at::kDouble) - (offset ? 128.0 : 0.0);
      const at::Tensor exact = at::matmul(x.to(at::kDouble), values.t());
      const at::Tensor bound = at::matmul(x.to(at::kDouble).abs(), values.abs().t()) * (c.k * 0x1p-24) + 1e-30;
      std::optional<at::Tensor> vector;
      fixtures::forEachCpuClass([&](core::CpuClass c) {
        const at::Tensor y = core::int8::smallRowsProduct(x, codes, offset);
        EXPECT_LE(((y.to(at::kDouble) - exact).abs() - bound).max().item<double>(), 0.0);
        if (c == core::CpuClass::portable) return;
        if (vector) {
          EXPECT_TRUE(at::equal(y, *vector));
        }
        vector = y;
      });
    }
  }
}

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"

namespace {

// Offset codes (code + 128, the packed storage) give the bits of the same codes as signed bytes
// (the int8 storage) on the path of every class.
TEST(Int8SmallRows, OffsetCodesHaveTheBitsOfTheirSignedCodes) {
  at::manual_seed(23);
  const at::Tensor x = at::randn({2, 4104});
  const at::Tensor offset = at::randint(0, 256, {70, 4104}, at::kInt).to(at::kByte);
  const at::Tensor signedCodes = (offset.to(at::kInt) - 128).to(at::kChar);
  fixtures::forEachCpuClass([&](core::CpuClass) {
    EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, offset, true),
                          core::int8::smallRowsProduct(x, signedCodes, false)));
  });
}

}  // namespace

namespace {

// The scaled product has the bits of the array chain it replaces, on the path of every class: sums
// rounded to bfloat16 and then times bfloat16 output scales (the packed and int8 storages), and
// sums times float32 row scales and then float32 output scales, rounded once (the w8a8 storage);
// with outputs past whole blocks and runs, signed and offset codes, scales that overflow.
TEST(Int8SmallRows, ScaledProductHasTheBitsOfTheArrayChain) {
  at::manual_seed(29);
  struct Case { int64_t m, n, k; bool offset; } cases[] = {
      {1, 13, 48, true}, {2, 37, 4104, false}, {2, 37, 4104, true}, {2, 8, 16, false}, {5, 130, 257, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const at::Tensor x = at::randn({c.m, c.k}).to(at::kBFloat16);
    const at::Tensor codes = c.offset ? at::randint(0, 256, {c.n, c.k}, at::kInt).to(at::kByte)
                                      : at::randint(-128, 128, {c.n, c.k}, at::kInt).to(at::kChar);
    at::Tensor outScales = at::rand({c.n}) * 0.01;
    outScales[0] = 3e38f;  // a sum times it leaves the float range
    const at::Tensor rowScales = at::rand({c.m, 1}) * 0.1;
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const at::Tensor sums = core::int8::smallRowsProduct(x, codes, c.offset);
      const at::Tensor bf16Scales = outScales.to(at::kBFloat16);
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, codes, c.offset, {{}, bf16Scales, true}),
                            sums.to(at::kBFloat16) * bf16Scales));
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, codes, c.offset, {rowScales, outScales, false}),
                            (sums * rowScales * outScales).to(at::kBFloat16)));
    });
  }
}

}  // namespace

namespace {

// The codes the w8a8 storage gives rows xr of dtype `type`, and their scales, as array operations.
std::pair<at::Tensor, at::Tensor> activationCodes(const at::Tensor& xr) {
  const at::Tensor xf = xr.to(at::kFloat);
  const at::Tensor s = at::clamp_min(xf.abs().amax(-1, true) / 127.0f, 1e-30);
  const at::Tensor narrow = s.to(xr.scalar_type()).to(at::kFloat);
  const at::Tensor divisor = at::where(narrow >= std::numeric_limits<c10::BFloat16>::min(), narrow, s);
  return {at::clamp(at::round((xf / divisor).to(xr.scalar_type()).to(at::kFloat)), -128, 127), s};
}

// Rows rotated (and coded) by the product's own threads give the bits of the separate steps at
// every class: rotateRows, then the codes, then the product; for bfloat16 and float32 rows, rows
// of whole 1024-value pieces and rows that are one piece, signed and offset codes, a row of zeros.
TEST(Int8SmallRows, StepsInTheProductHaveTheBitsOfTheSeparateSteps) {
  at::manual_seed(37);
  struct Case { int64_t m, k, group; at::ScalarType type; bool offset; } cases[] = {
      {2, 4096, 256, at::kBFloat16, true}, {2, 3072, 64, at::kBFloat16, false}, {1, 1040, 16, at::kBFloat16, true},
      {3, 2048, 4, at::kFloat, false}, {2, 96, 0, at::kBFloat16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.k) + " group " + std::to_string(c.group));
    at::Tensor x = at::randn({c.m, c.k});
    if (c.m > 2) x[1].zero_();
    x = x.to(c.type);
    const at::Tensor codes = c.offset ? at::randint(0, 256, {70, c.k}, at::kInt).to(at::kByte)
                                      : at::randint(-128, 128, {70, c.k}, at::kInt).to(at::kChar);
    const at::Tensor bf16Scales = (at::rand({70}) * 0.01).to(at::kBFloat16), outScales = at::rand({70}) * 0.01;
    fixtures::forEachCpuClass([&](core::CpuClass) {
      const at::Tensor xr = c.group ? core::int8::rotateRows(x, c.group) : x;
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, {c.group, false}, codes, c.offset, {{}, bf16Scales, true}),
                            core::int8::smallRowsProduct(xr, codes, c.offset, {{}, bf16Scales, true})));
      const auto [q, s] = activationCodes(xr);
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, {c.group, true}, codes, c.offset, {{}, outScales, false}),
                            core::int8::smallRowsProduct(q, codes, c.offset, {s, outScales, false})));
    });
  }
  // Rows the stages cannot rotate are rotateRows's to refuse.
  EXPECT_THROW(core::int8::smallRowsProduct(at::randn({2, 40}), {4, false}, at::zeros({3, 40}, at::kChar), false,
                                            {{}, at::ones({3}), false}),
               std::invalid_argument);
}

}  // namespace

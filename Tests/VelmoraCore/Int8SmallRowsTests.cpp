#include <gtest/gtest.h>

#include "VelmoraCore/Compute/Int8Kernels.hpp"

namespace {

using core::int8::Path;

// Offset codes (code + 128, the packed storage) give the bits of the same codes as signed bytes
// (the int8 storage) on every vector path.
TEST(Int8SmallRows, OffsetCodesHaveTheBitsOfTheirSignedCodes) {
  if (!core::int8::cpuHasAvx2()) GTEST_SKIP() << "no AVX2";
  at::manual_seed(23);
  const at::Tensor x = at::randn({2, 4104});
  const at::Tensor offset = at::randint(0, 256, {70, 4104}, at::kInt).to(at::kByte);
  const at::Tensor signedCodes = (offset.to(at::kInt) - 128).to(at::kChar);
  std::vector<Path> paths{Path::avx2};
  if (core::int8::cpuHasVnni()) paths.push_back(Path::vnni);
  for (const Path path : paths) {
    EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, offset, true, path),
                          core::int8::smallRowsProduct(x, signedCodes, false, path)));
  }
}

}  // namespace

namespace {

// The scaled product has the bits of the array chain it replaces, on every vector path: sums
// rounded to bfloat16 and then times bfloat16 output scales (the packed and int8 storages), and
// sums times float32 row scales and then float32 output scales, rounded once (the w8a8 storage);
// with outputs past whole blocks and runs, signed and offset codes, scales that overflow.
TEST(Int8SmallRows, ScaledProductHasTheBitsOfTheArrayChain) {
  if (!core::int8::cpuHasAvx2()) GTEST_SKIP() << "no AVX2";
  at::manual_seed(29);
  struct Case { int64_t m, n, k; bool offset; } cases[] = {
      {1, 13, 48, true}, {2, 37, 4104, false}, {2, 37, 4104, true}, {2, 8, 16, false}, {5, 130, 257, true}};
  std::vector<Path> paths{Path::portable, Path::avx2};
  if (core::int8::cpuHasVnni()) paths.push_back(Path::vnni);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const at::Tensor x = at::randn({c.m, c.k}).to(at::kBFloat16);
    const at::Tensor codes = c.offset ? at::randint(0, 256, {c.n, c.k}, at::kInt).to(at::kByte)
                                      : at::randint(-128, 128, {c.n, c.k}, at::kInt).to(at::kChar);
    at::Tensor outScales = at::rand({c.n}) * 0.01;
    outScales[0] = 3e38f;  // a sum times it leaves the float range
    const at::Tensor rowScales = at::rand({c.m, 1}) * 0.1;
    for (const Path path : paths) {
      const at::Tensor sums = core::int8::smallRowsProduct(x, codes, c.offset, path);
      const at::Tensor bf16Scales = outScales.to(at::kBFloat16);
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, codes, c.offset, {{}, bf16Scales, true}, path),
                            sums.to(at::kBFloat16) * bf16Scales));
      EXPECT_TRUE(at::equal(core::int8::smallRowsProduct(x, codes, c.offset, {rowScales, outScales, false}, path),
                            (sums * rowScales * outScales).to(at::kBFloat16)));
    }
  }
}

}  // namespace

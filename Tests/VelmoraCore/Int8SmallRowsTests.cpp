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

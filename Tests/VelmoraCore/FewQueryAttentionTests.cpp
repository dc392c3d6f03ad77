#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/FewQueryAttention.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

namespace {

using core::detail::AttentionGeometry;
using core::detail::FewQueryPath;

bool hasAvx512() { return core::avx512::hasDq(); }

// The AVX-512 loops against the AVX2 ones: head widths with and without a last partial sixteen
// or eight, bfloat16 widths of whole 32-column blocks (scores in column pairs) and others, odd
// and even key counts, keys over several blocks of values, one to sixteen rows per key/value
// head, and masked keys whose values are not finite (a masked key must never reach a row); the
// masked keys start inside a block.
TEST(FewQueryAttention, WideLoopsHaveTheBitsOfTheAvx2Loops) {
  if (!hasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  at::manual_seed(12);
  struct Case {
    int64_t heads, kvHeads, queries, keys, width;
    at::ScalarType dtype;
  };
  for (const Case& c : {Case{32, 8, 1, 3001, 128, at::kBFloat16}, Case{16, 16, 2, 7, 256, at::kBFloat16},
                        Case{8, 1, 2, 64, 72, at::kBFloat16}, Case{8, 2, 1, 150, 80, at::kBFloat16},
                        Case{6, 2, 1, 33, 64, at::kBFloat16}, Case{4, 4, 1, 6, 32, at::kBFloat16},
                        Case{6, 2, 5, 33, 70, at::kFloat}, Case{4, 4, 1, 1, 40, at::kFloat}}) {
    const at::Tensor q = at::randn({2, c.heads, c.queries, c.width}).to(c.dtype);
    at::Tensor k = at::randn({2, c.kvHeads, c.keys, c.width}).to(c.dtype);
    at::Tensor v = at::randn({2, c.kvHeads, c.keys, c.width}).to(c.dtype);
    const int64_t masked = c.keys / 5;  // the last keys, hidden from every row
    if (masked > 0) v.narrow(2, c.keys - masked, masked).fill_(std::numeric_limits<float>::infinity());
    const AttentionGeometry g{2, c.heads, c.queries, c.width, c.kvHeads, c.keys, c.width, c.heads / c.kvHeads};
    ASSERT_TRUE(core::detail::fewQueryAttentionTakes(k, v, g));
    auto finish = [&](float* row, int64_t, int64_t, int64_t) {
      core::detail::softmaxRow(row, c.keys - masked, 1.0f / std::sqrt(static_cast<float>(c.width)));
      std::fill(row + c.keys - masked, row + c.keys, 0.0f);
    };
    // float32 results: rounded to bfloat16, most single-bit differences of a score would vanish.
    at::Tensor narrow = at::empty({2 * c.kvHeads, g.ratio, c.queries, c.width}, at::kFloat);
    at::Tensor wide = at::empty_like(narrow);
    core::detail::fewQueryAttention(q, k, v, g, finish, narrow, FewQueryPath::avx2);
    core::detail::fewQueryAttention(q, k, v, g, finish, wide, FewQueryPath::avx512);
    EXPECT_TRUE(at::equal(wide, narrow)) << c.keys << " keys of width " << c.width;
    EXPECT_TRUE(at::isfinite(wide).all().item<bool>());
  }
}

}  // namespace

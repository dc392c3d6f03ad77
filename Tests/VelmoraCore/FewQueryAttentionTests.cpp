#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Fixtures/ForEachCpuClass.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/FewQueryAttention.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

namespace {

using core::detail::AttentionGeometry;
using core::detail::FewQueryPath;

// The loops of every CPU class here against the AVX2 ones, which the AVX-512 loops match bit for
// bit, and the portable class (which has no few-query loops) within rounding of them: head widths
// with and without a last partial sixteen or eight, bfloat16 widths of whole 32-column blocks
// (scores in column pairs) and others, float16, odd and even key counts, keys over several blocks
// of values, one to sixteen rows per key/value head, and masked keys whose values are not finite
// (a masked key must never reach a row); the masked keys start inside a block.
TEST(FewQueryAttention, EveryClassHasTheBitsOfTheAvx2Loops) {
  if (!core::avx2::hasF16c()) GTEST_SKIP() << "no AVX2, FMA and F16C on this CPU";
  at::manual_seed(12);
  struct Case {
    int64_t heads, kvHeads, queries, keys, width;
    at::ScalarType dtype;
  };
  for (const Case& c : {Case{32, 8, 1, 3001, 128, at::kBFloat16}, Case{16, 16, 2, 7, 256, at::kBFloat16},
                        Case{8, 1, 2, 64, 72, at::kBFloat16}, Case{8, 2, 1, 150, 80, at::kBFloat16},
                        Case{6, 2, 1, 33, 64, at::kBFloat16}, Case{4, 4, 1, 6, 32, at::kBFloat16},
                        Case{6, 2, 5, 33, 70, at::kFloat}, Case{4, 4, 1, 1, 40, at::kFloat},
                        Case{8, 2, 1, 150, 80, at::kHalf}, Case{6, 2, 5, 33, 70, at::kHalf}}) {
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
    SCOPED_TRACE(std::to_string(c.keys) + " keys of width " + std::to_string(c.width) + " " + c10::toString(c.dtype));
    // float32 results: rounded to bfloat16, most single-bit differences of a score would vanish.
    at::Tensor narrow = at::empty({2 * c.kvHeads, g.ratio, c.queries, c.width}, at::kFloat);
    core::detail::fewQueryAttention(q, k, v, g, finish, narrow, FewQueryPath::avx2);
    fixtures::forEachCpuClass([&](core::CpuClass) {
      at::Tensor got = at::empty_like(narrow);
      if (core::detail::fewQueryAttentionTakes(k, v, g)) {
        core::detail::fewQueryAttention(q, k, v, g, finish, got);
        EXPECT_TRUE(at::equal(got, narrow));
        EXPECT_TRUE(at::isfinite(got).all().item<bool>());
        return;
      }
      // The attention's own path here: the same rows, masked by an array (its products pass the
      // masked values on as 0 x inf, so they are made finite for it).
      const at::Tensor mask = at::arange(c.keys) < c.keys - masked;
      const at::Tensor finite = at::nan_to_num(v.to(at::kFloat), 0.0, 0.0, 0.0);
      const at::Tensor all = core::scaledDotProductAttention(q.to(at::kFloat), k.to(at::kFloat), finite,
                                                             1.0f / std::sqrt(static_cast<float>(c.width)),
                                                             {core::AttentionMask::array, mask});
      got = all.view({2 * c.kvHeads, g.ratio, c.queries, c.width});
      EXPECT_LT((got - narrow).abs().max().item<float>(), 2e-5f);
    });
  }
}

}  // namespace

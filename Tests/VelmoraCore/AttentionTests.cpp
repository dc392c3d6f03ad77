#include "VelmoraCore/Compute/Compute.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using core::AttentionMask;
using core::AttentionOptions;

// softmax(q k^T * scale + mask) v in float32, key/value heads repeated for grouped queries.
at::Tensor naive(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                 const AttentionOptions& o) {
  const int64_t ratio = q.size(1) / k.size(1);
  const at::Tensor kf = k.to(at::kFloat).repeat_interleave(ratio, 1);
  const at::Tensor vf = v.to(at::kFloat).repeat_interleave(ratio, 1);
  at::Tensor s = at::matmul(q.to(at::kFloat), kf.transpose(-1, -2)) * scale;
  const int64_t lq = q.size(2), lk = k.size(2);
  if (o.kind == AttentionMask::causal) {
    const at::Tensor keep = at::ones({lq, lk}, at::kBool).tril(lk - lq);
    s = s.masked_fill(keep.logical_not(), -std::numeric_limits<float>::infinity());
  } else if (o.kind == AttentionMask::array) {
    s = o.mask.scalar_type() == at::kBool
            ? s.masked_fill(o.mask.logical_not(), -std::numeric_limits<float>::infinity())
            : s + o.mask.to(at::kFloat);
  }
  return at::matmul(at::softmax(s, -1), vf);
}

struct Case {
  const char* name;
  int64_t heads, kvHeads, queries, keys, width;
  AttentionMask kind;
  bool boolMask;
};

TEST(Attention, EqualsNaiveSoftmaxForEveryMaskKindAndHeadRatio) {
  const Case cases[] = {
      {"plain", 4, 4, 33, 33, 64, AttentionMask::none, false},
      {"gqa2 causal", 4, 2, 17, 17, 80, AttentionMask::causal, false},
      {"gqa4 causal fewer queries", 8, 2, 5, 23, 32, AttentionMask::causal, false},
      {"bool mask", 6, 3, 19, 21, 48, AttentionMask::array, true},
      {"additive mask", 4, 1, 9, 31, 128, AttentionMask::array, false},
      {"two query blocks", 2, 1, 4097, 4099, 16, AttentionMask::causal, false},
      {"two query blocks unmasked", 2, 2, 4097, 45, 24, AttentionMask::none, false},
  };
  at::manual_seed(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor q = at::randn({2, c.heads, c.queries, c.width});
    const at::Tensor k = at::randn({2, c.kvHeads, c.keys, c.width});
    const at::Tensor v = at::randn({2, c.kvHeads, c.keys, c.width});
    AttentionOptions o{c.kind, {}};
    if (c.kind == AttentionMask::array) {
      o.mask = c.boolMask ? at::rand({1, c.heads, c.queries, c.keys}) > 0.3
                          : at::randn({c.queries, c.keys});
      if (c.boolMask) o.mask.select(3, 0).fill_(true);  // every row sees a key
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
    const at::Tensor got = core::scaledDotProductAttention(q, k, v, scale, o);
    const at::Tensor want = naive(q, k, v, scale, o);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT((got - want).abs().max().item<float>(), 2e-5f);
  }
}

TEST(Attention, Bfloat16ResultStaysWithinItsRounding) {
  at::manual_seed(3);
  const at::Tensor q = at::randn({1, 4, 64, 128}).to(at::kBFloat16);
  const at::Tensor k = at::randn({1, 2, 64, 128}).to(at::kBFloat16);
  const at::Tensor v = at::randn({1, 2, 64, 128}).to(at::kBFloat16);
  const AttentionOptions o{AttentionMask::causal, {}};
  const at::Tensor got = core::scaledDotProductAttention(q, k, v, 0.088f, o);
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  const at::Tensor want = naive(q, k, v, 0.088f, o);
  EXPECT_LT((got.to(at::kFloat) - want).abs().max().item<float>(), 1e-2f);
}

TEST(Attention, RowThatSeesNoKeyIsZero) {
  const at::Tensor q = at::randn({1, 1, 3, 8});
  const at::Tensor k = at::randn({1, 1, 3, 8});
  const at::Tensor v = at::randn({1, 1, 3, 8});
  at::Tensor mask = at::ones({3, 3}, at::kBool);
  mask[1].fill_(false);
  const at::Tensor got = core::scaledDotProductAttention(q, k, v, 1.0f, {AttentionMask::array, mask});
  EXPECT_EQ(got[0][0][1].abs().sum().item<float>(), 0.0f);
  EXPECT_GT(got[0][0][0].abs().sum().item<float>(), 0.0f);
}

TEST(Attention, RejectsShapesItCannotTake) {
  const at::Tensor q = at::randn({1, 3, 4, 8});
  const at::Tensor k = at::randn({1, 2, 4, 8});
  EXPECT_THROW(core::scaledDotProductAttention(q, k, k, 1.0f), std::invalid_argument);
  EXPECT_THROW(core::scaledDotProductAttention(q.flatten(0, 1), k, k, 1.0f), std::invalid_argument);
  const at::Tensor q2 = at::randn({1, 2, 4, 8});
  EXPECT_THROW(core::scaledDotProductAttention(q2, k, k, 1.0f,
                                               {AttentionMask::array, at::ones({5, 4}, at::kBool)}),
               std::invalid_argument);
  EXPECT_THROW(core::scaledDotProductAttention(q2, k.to(at::kInt), k, 1.0f), std::invalid_argument);
}

}  // namespace

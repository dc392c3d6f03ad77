#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Compute/FlashAttention.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"
#include "Fixtures/ForEachCpuClass.hpp"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using core::AttentionMask;
using core::AttentionOptions;
using core::CpuClass;
using fixtures::forEachCpuClass;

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

// float32 to float32 rounding; bfloat16 inputs (products in bfloat16, float32 accumulation and
// softmax) to bfloat16 rounding of the probabilities and the result; float16 inputs (computed in
// float32) to the float16 rounding of the result. On every CPU class here.
TEST(Attention, EqualsNaiveSoftmaxForEveryMaskKindAndHeadRatio) {
  const Case cases[] = {
      {"plain", 4, 4, 33, 33, 64, AttentionMask::none, false},
      {"gqa2 causal", 4, 2, 17, 17, 80, AttentionMask::causal, false},
      {"gqa4 causal fewer queries", 8, 2, 5, 23, 32, AttentionMask::causal, false},
      {"bool mask", 6, 3, 19, 21, 48, AttentionMask::array, true},
      {"additive mask", 4, 1, 9, 31, 128, AttentionMask::array, false},
      {"two query blocks", 2, 1, 4097, 4099, 16, AttentionMask::causal, false},
      {"two query blocks unmasked", 2, 2, 4097, 45, 24, AttentionMask::none, false},
      {"decoded token gqa4", 8, 2, 1, 37, 128, AttentionMask::none, false},
      {"few queries causal ragged width", 4, 4, 3, 11, 20, AttentionMask::causal, false},
      {"few queries bool mask", 4, 2, 8, 13, 40, AttentionMask::array, true},
      {"decoded token over a long cache", 8, 2, 1, 1300, 128, AttentionMask::none, false},
      {"few queries causal over a long cache", 4, 1, 3, 1100, 64, AttentionMask::causal, false},
      {"few queries additive mask over a long cache", 4, 2, 2, 1030, 48, AttentionMask::array, false},
      {"wide head in several width spans", 1, 1, 70, 150, 200, AttentionMask::none, false},
  };
  const std::pair<at::ScalarType, float> dtypes[] = {
      {at::kFloat, 2e-5f}, {at::kBFloat16, 2e-2f}, {at::kHalf, 4e-3f}};
  at::manual_seed(7);
  for (const auto& [dt, tolerance] : dtypes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + c10::toString(dt));
      const at::Tensor q = at::randn({2, c.heads, c.queries, c.width}).to(dt);
      const at::Tensor k = at::randn({2, c.kvHeads, c.keys, c.width}).to(dt);
      const at::Tensor v = at::randn({2, c.kvHeads, c.keys, c.width}).to(dt);
      AttentionOptions o{c.kind, {}};
      if (c.kind == AttentionMask::array) {
        o.mask = c.boolMask ? at::rand({1, c.heads, c.queries, c.keys}) > 0.3
                            : at::randn({c.queries, c.keys});
        if (c.boolMask) o.mask.select(3, 0).fill_(true);  // every row sees a key
      }
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
      const at::Tensor want = naive(q, k, v, scale, o);
      forEachCpuClass([&](CpuClass) {
        const at::Tensor got = core::scaledDotProductAttention(q, k, v, scale, o);
        ASSERT_EQ(got.sizes(), want.sizes());
        EXPECT_EQ(got.scalar_type(), dt);
        EXPECT_LT((got.to(at::kFloat) - want).abs().max().item<float>(), tolerance);
      });
    }
  }
}

// Widths and key counts off every tile size, values wider than keys, and a row with no key.
TEST(Attention, Bfloat16RaggedShapesAndAnEmptyRow) {
  at::manual_seed(3);
  const at::Tensor q = at::randn({1, 4, 50, 33}).to(at::kBFloat16);
  const at::Tensor k = at::randn({1, 2, 70, 33}).to(at::kBFloat16);
  const at::Tensor v = at::randn({1, 2, 70, 83}).to(at::kBFloat16);
  at::Tensor mask = at::rand({50, 70}) > 0.5;
  mask.select(1, 69).fill_(true);
  mask[7].fill_(false);
  const AttentionOptions o{AttentionMask::array, mask};
  at::Tensor seen = mask.clone(), rows = at::ones({50}, at::kBool);
  seen[7].fill_(true);
  rows[7] = false;
  const at::Tensor want = naive(q, k, v, 0.17f, {AttentionMask::array, seen});
  forEachCpuClass([&](CpuClass) {
    const at::Tensor got = core::scaledDotProductAttention(q, k, v, 0.17f, o);
    ASSERT_EQ(got.sizes(), (std::vector<int64_t>{1, 4, 50, 83}));
    EXPECT_EQ(got.select(2, 7).abs().max().item<float>(), 0.0f);
    const at::Tensor diff = (got.to(at::kFloat) - want).abs().index({at::indexing::Slice(), at::indexing::Slice(), rows});
    EXPECT_LT(diff.max().item<float>(), 2e-2f);
  });
}

// Every CPU class here (the portable path on CPUs without the kernels' instructions), on scores
// large enough that rounding them to bfloat16 would move the probabilities by percents.
TEST(Attention, EveryClassKeepsFloat32ScoresOnLargeScores) {
  at::manual_seed(11);
  for (auto dt : {at::kBFloat16, at::kFloat, at::kHalf}) {
    for (auto kind : {AttentionMask::none, AttentionMask::causal}) {
      SCOPED_TRACE(std::string(c10::toString(dt)) + (kind == AttentionMask::causal ? " causal" : ""));
      const at::Tensor q = (at::randn({1, 4, 40, 64}) * 4).to(dt);
      const at::Tensor k = (at::randn({1, 2, 300, 64}) * 4).to(dt);
      const at::Tensor v = at::randn({1, 2, 300, 64}).to(dt);
      const AttentionOptions o{kind, {}};
      const at::Tensor want = naive(q, k, v, 0.125f, o);
      const float tolerance = dt == at::kBFloat16 ? 1e-2f : 4e-3f;
      at::Tensor portable;
      {
        const core::CpuClassCeiling lowest(CpuClass::portable);
        portable = core::scaledDotProductAttention(q, k, v, 0.125f, o).to(at::kFloat);
      }
      forEachCpuClass([&](CpuClass) {
        const at::Tensor got = core::scaledDotProductAttention(q, k, v, 0.125f, o).to(at::kFloat);
        EXPECT_LT((got - want).abs().max().item<float>(), tolerance);
        // Each rounds its output to the storage type on its own, so two classes may sit one unit
        // in the last place apart even when both are within the tolerance of the reference.
        EXPECT_LT((portable - got).abs().max().item<float>(), 2 * tolerance);
      });
    }
  }
}

// bfloat16 and float16 inputs on the float32 kernel (every class with a kernel but the pair
// products' one) read their values exactly: the bits of the float32 call on the widened inputs,
// rounded once; and every lane width (AVX2, AVX-512) gives the same bits. A long key count with a
// causal and an additive mask, grouped heads and a ragged value width.
TEST(Attention, SixteenBitInputsAndEveryLaneWidthTakeTheFloat32KernelsBits) {
  at::manual_seed(19);
  const at::Tensor q32 = at::randn({2, 6, 77, 72}), k32 = at::randn({2, 2, 301, 72}), v32 = at::randn({2, 2, 301, 40});
  const AttentionOptions masks[] = {{AttentionMask::causal, {}}, {AttentionMask::array, at::randn({77, 301})}};
  for (const auto& o : masks) {
    for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
      SCOPED_TRACE(std::string(c10::toString(dt)) + (o.kind == AttentionMask::causal ? " causal" : " additive"));
      const at::Tensor q = q32.to(dt), k = k32.to(dt), v = v32.to(dt);
      std::optional<at::Tensor> first;
      forEachCpuClass([&](CpuClass c) {
        if (!core::detail::flashAttentionTakes() ||
            (dt == at::kBFloat16 && core::detail::flashAttentionHasBfloat16Pairs())) {
          return;
        }
        const at::Tensor got = core::scaledDotProductAttention(q, k, v, 0.11f, o);
        const at::Tensor wide = core::scaledDotProductAttention(q.to(at::kFloat), k.to(at::kFloat), v.to(at::kFloat), 0.11f, o);
        EXPECT_TRUE(at::equal(got, wide.to(dt)));
        if (!first) first = got;
        EXPECT_TRUE(at::equal(got, *first)) << "not the bits of the widest lanes on " << core::cpuClassName(c);
      });
    }
  }
}

// Rows of every CPU class's row softmax against std::exp's, and every lane width against the
// widest: lengths off every chunk, masked entries, a row of only -inf.
TEST(Attention, RowSoftmaxOfEveryClassAndLaneWidth) {
  const float inf = std::numeric_limits<float>::infinity();
  at::manual_seed(23);
  for (int64_t n : {int64_t{1}, int64_t{7}, int64_t{16}, int64_t{21}, int64_t{300}}) {
    SCOPED_TRACE("n " + std::to_string(n));
    at::Tensor x = at::randn({n}) * 6;
    if (n > 2) x[2] = -inf;
    const at::Tensor want = at::softmax(x * 0.3, 0);
    std::optional<at::Tensor> widest;
    forEachCpuClass([&](CpuClass c) {
      at::Tensor row = x.clone();
      core::detail::softmaxRow(row.data_ptr<float>(), n, 0.3f);
      EXPECT_LT((row - want).abs().max().item<float>(), 1e-6f);
      if (c == CpuClass::portable) return;
      if (!widest) widest = row;
      EXPECT_TRUE(at::equal(row, *widest));
    });
  }
  forEachCpuClass([&](CpuClass) {
    float row[3] = {-inf, -inf, -inf};
    core::detail::softmaxRow(row, 3, 1.0f);
    EXPECT_EQ(row[0] + row[1] + row[2], 0.0f);
  });
}

// A call whose packed keys and values exceed the budget runs in waves of a few groups: the same
// bits as one wave.
TEST(Attention, PackingInWavesOfGroupsKeepsTheBits) {
  if (!core::detail::flashAttentionTakes()) GTEST_SKIP() << "no flash kernel on this CPU class";
  struct Budget {
    ~Budget() { core::detail::setFlashPackBudget(0); }
  } restore;
  at::manual_seed(29);
  for (auto dt : {at::kFloat, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dt));
    const at::Tensor q = at::randn({3, 8, 40, 32}).to(dt), k = at::randn({3, 4, 150, 32}).to(dt),
                     v = at::randn({3, 4, 150, 32}).to(dt);
    const at::Tensor once = core::scaledDotProductAttention(q, k, v, 0.2f, {AttentionMask::causal, {}});
    core::detail::setFlashPackBudget(1);  // one group a wave
    const at::Tensor waves = core::scaledDotProductAttention(q, k, v, 0.2f, {AttentionMask::causal, {}});
    core::detail::setFlashPackBudget(0);
    EXPECT_TRUE(at::equal(once, waves));
  }
}

// Threads take the query blocks in whatever order they come to them, and few heads split into
// smaller blocks; each row's result must depend on neither. Causal, so that blocks differ in cost,
// with a ragged last block per head. On every class: the portable path runs each tile's BLAS
// products on one thread, as the BLAS would otherwise split their sums by the thread count.
TEST(Attention, SameBitsOnOneThreadAsOnAll) {
  struct Threads {
    int all = at::get_num_threads();
    ~Threads() { at::set_num_threads(all); }
  } threads;
  at::manual_seed(13);
  const std::pair<at::ScalarType, int64_t> cases[] = {{at::kBFloat16, 2}, {at::kFloat, 2}, {at::kBFloat16, 1}};
  for (const auto& [dt, batch] : cases) {
    SCOPED_TRACE(std::string(c10::toString(dt)) + " batch " + std::to_string(batch));
    const at::Tensor q = at::randn({batch, 2 * batch, 203, 64}).to(dt);
    const at::Tensor k = at::randn({batch, batch, 211, 64}).to(dt), v = at::randn({batch, batch, 211, 64}).to(dt);
    const AttentionOptions o{AttentionMask::causal, {}};
    forEachCpuClass([&](CpuClass) {
      at::set_num_threads(1);
      const at::Tensor one = core::scaledDotProductAttention(q, k, v, 0.125f, o);
      at::set_num_threads(threads.all);
      const at::Tensor all = core::scaledDotProductAttention(q, k, v, 0.125f, o);
      EXPECT_TRUE(at::equal(one, all));
    });
  }
}

// A decoded token over the filled part of a key/value cache: views whose strides are those of
// the whole cache, as a cache written in place hands them over.
TEST(Attention, DecodedTokenReadsCacheViewsInPlace) {
  at::manual_seed(5);
  for (auto dt : {at::kBFloat16, at::kFloat}) {
    SCOPED_TRACE(c10::toString(dt));
    const at::Tensor keys = at::randn({2, 2, 50, 64}).to(dt), values = at::randn({2, 2, 50, 64}).to(dt);
    const at::Tensor k = keys.narrow(2, 0, 37), v = values.narrow(2, 0, 37);
    const at::Tensor q = at::randn({2, 8, 1, 64}).to(dt);
    const at::Tensor got = core::scaledDotProductAttention(q, k, v, 0.125f);
    const at::Tensor want = naive(q, k.contiguous(), v.contiguous(), 0.125f, {});
    EXPECT_LT((got.to(at::kFloat) - want).abs().max().item<float>(), dt == at::kFloat ? 2e-5f : 2e-2f);
  }
}

// q, k and v as head views of one fused [B, L, 3, H, D] projection and the result written into a
// [B, L, H, D] view, as the layers hold them: the same bits as the call on contiguous copies, on
// the kernels and on the other paths (which write aside and copy), and only `out`'s view written.
TEST(Attention, IntoReadsAndWritesTheCallersLayout) {
  at::manual_seed(17);
  for (auto dt : {at::kBFloat16, at::kFloat, at::kHalf}) {
    for (int64_t queries : {int64_t{1}, int64_t{75}}) {
      forEachCpuClass([&](CpuClass) {
        SCOPED_TRACE(std::string(c10::toString(dt)) + " queries " + std::to_string(queries));
        const at::Tensor fused = at::randn({2, queries, 3, 2, 40}).to(dt).permute({0, 2, 3, 1, 4});
        const at::Tensor q = fused.select(1, 0), k = fused.select(1, 1), v = fused.select(1, 2);
        const at::Tensor rows = at::full({2, queries, 3, 40}, 7.0).to(dt);
        at::Tensor out = rows.narrow(2, 1, 2).permute({0, 2, 1, 3});
        const AttentionOptions o{AttentionMask::causal, {}};
        core::scaledDotProductAttentionInto(out, q, k, v, 0.15f, o);
        const at::Tensor want = core::scaledDotProductAttention(q.contiguous(), k.contiguous(), v.contiguous(), 0.15f, o);
        EXPECT_TRUE(at::equal(out, want));
        EXPECT_TRUE(at::equal(rows.select(2, 0), at::full({2, queries, 40}, 7.0).to(dt)));
      });
    }
  }
  const at::Tensor q = at::randn({1, 2, 4, 8});
  at::Tensor wrongShape = at::empty({1, 2, 4, 9}), wrongType = at::empty({1, 2, 4, 8}, at::kBFloat16);
  EXPECT_THROW(core::scaledDotProductAttentionInto(wrongShape, q, q, q, 1.0f), std::invalid_argument);
  EXPECT_THROW(core::scaledDotProductAttentionInto(wrongType, q, q, q, 1.0f), std::invalid_argument);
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

/*
 * Checks the block-level key selection of sparse attention against a slow row-by-row model, and
 * the attention reference against ordinary softmax attention. Selection runs in stages:
 * routeScores gives block-pair scores, thresholds and a keep count, and build or blockLists turns
 * these into padded key lists with counts. routedLists goes from block means to lists in one call,
 * so the tests can set it beside bruteForce. Random inputs are seeded, and tiedMeans draws from so
 * few values that scores often tie. The head group size is read from a process-wide environment
 * variable, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "Fixtures/ForEachCpuClass.hpp"
#include "H3/H3VSALists.hpp"
#include "H3/H3VSAReference.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

using h3::H3Layout;
using h3::H3VSA;
using h3::H3VSALists;
using h3::H3VSAPlan;
using h3::H3VSAReference;
using h3::H3VSARoute;

namespace {

// The lists the selection rule gives, written out row by row: k-th largest score among the
// non-prefix keys the chunk rule allows, then every visible key that is a prefix block, a
// neighbour or at least that score.
struct Expected {
  // Index i counts query blocks after the prefix, so list i belongs to row prefixBlocks + i.
  std::vector<std::vector<std::vector<int32_t>>> lists;  // [h][i] -> keys
  int64_t longest = 0;
};

// Works from the scores it is handed, so it checks selection alone;
// ScoresAreTheBlockMeanProductsToFloatRounding covers the scores themselves.
Expected bruteForce(const at::Tensor& col, const H3VSAPlan& plan, double ratio) {
  const int64_t h = col.size(0), nb = plan.blocks(), p = plan.prefixBlocks;
  auto chunkOk = [&](int64_t r, int64_t c) {
    return !(plan.seg && plan.chunkRule) || H3VSAPlan::chunkSees(*plan.seg, nb, r, c, *plan.chunkRule);
  };
  // seg holds nb query masks followed by nb key routes. Route 0 is open to every query, and route
  // n needs bit n - 1 of the query's mask: mask 2 (binary 10) admits route 2 but not route 1. The
  // unsigned cast keeps the shift logical for a mask such as -1.
  auto routeOk = [&](int64_t r, int64_t c) {
    if (!plan.seg) return true;
    const int32_t key = (*plan.seg)[static_cast<size_t>(nb + c)];
    return key == 0 || ((static_cast<uint32_t>((*plan.seg)[static_cast<size_t>(r)]) >> (key - 1)) & 1u) != 0;
  };
  Expected e;
  for (int64_t head = 0; head < h; ++head) {
    e.lists.emplace_back();
    for (int64_t r = p; r < nb; ++r) {
      std::vector<float> scores;
      // Keys barred by the prefix or chunk test get a floor score instead of being dropped, so
      // scores has nb entries and k - 1 stays a valid index. Route visibility plays no part here:
      // a key hidden by its route still takes up a rank and can raise the threshold.
      for (int64_t c = 0; c < nb; ++c) scores.push_back(c >= p && chunkOk(r, c) ? col[head][r][c].item<float>() : -1e30f);
      std::sort(scores.begin(), scores.end(), std::greater<float>());
      int64_t k;
      if (plan.visible) {
        int64_t vis = 0;
        for (int64_t c = p; c < nb; ++c) vis += routeOk(r, c) && chunkOk(r, c);
        k = static_cast<int64_t>(std::nearbyint(ratio * static_cast<double>(vis)));
        // Keeps at least 1 and at most p + vis - 1, falling to 0 when that cap is not positive.
        // With p = 1 and vis = 8, a ratio of 0.1 rounds 0.8 to 1; with p = 0 and vis = 1 the cap
        // gives 0.
        k = std::max<int64_t>(k >= 1 ? std::min(k, p + vis - 1) : std::min<int64_t>(1, p + vis - 1), 0);
      } else {
        k = H3VSALists::topK(nb, p, ratio);
      }
      // At k = 0 the infinite threshold admits no key by score, which leaves the prefix and the
      // neighbours.
      const float thr = k > 0 ? scores[static_cast<size_t>(k - 1)] : INFINITY;
      std::vector<int32_t> list;
      // Scanning upward leaves the keys in ascending order, the order expectLists compares slot by
      // slot. A distance of at most 1 includes the row's own block, and >= lets in every key tied
      // at the threshold, so a list can outgrow k.
      for (int64_t c = 0; c < nb; ++c)
        if (routeOk(r, c) && chunkOk(r, c) && (c < p || std::llabs(c - r) <= 1 || col[head][r][c].item<float>() >= thr))
          list.push_back(static_cast<int32_t>(c));
      e.longest = std::max<int64_t>(e.longest, static_cast<int64_t>(list.size()));
      e.lists.back().push_back(list);
    }
  }
  return e;
}

// A fatal assertion returns from this helper only, so the calling test carries on with its next
// case.
void expectLists(const H3VSALists::Lists& got, const Expected& want, const H3VSAPlan& plan, const char* what) {
  const int64_t nb = plan.blocks();
  // All heads share one room, the longest list found, and it stays at 1 even if every list is
  // empty.
  ASSERT_EQ(got.maxK, std::max<int64_t>(want.longest, 1)) << what;
  for (size_t head = 0; head < want.lists.size(); ++head)
    for (size_t i = 0; i < want.lists[head].size(); ++i) {
      const auto& list = want.lists[head][i];
      const auto h = static_cast<int64_t>(head), q = static_cast<int64_t>(i);
      ASSERT_EQ(got.cnt[h][q].item<int32_t>(), static_cast<int32_t>(list.size())) << what << " head " << head << " list " << i;
      for (int64_t j = 0; j < got.maxK; ++j) {
        // Slots past the end of a list hold nb, one above the largest block index, so filler
        // cannot be mistaken for a key.
        const int32_t want_j = j < static_cast<int64_t>(list.size()) ? list[static_cast<size_t>(j)] : static_cast<int32_t>(nb);
        ASSERT_EQ(got.idx[h][q][j].item<int32_t>(), want_j) << what << " head " << head << " list " << i << " slot " << j;
      }
    }
}

// Block means on a coarse integer grid, so that many scores tie.
std::pair<at::Tensor, at::Tensor> tiedMeans(int64_t heads, int64_t nb, uint64_t seed) {
  // The upper bound of randint is exclusive, so the values are -1, 0 and 1. Their products summed
  // over 128 channels are whole numbers from -128 to 128, which float32 holds exactly, so ties are
  // true ties.
  at::manual_seed(seed);
  return {at::randint(-1, 2, {heads, nb, 128}).to(at::kFloat), at::randint(-1, 2, {heads, nb, 128}).to(at::kFloat)};
}

}  // namespace

TEST(H3VSALists, KeepCountsAndFirstRoom) {
  // Halves round to even: 0.5 * 5 = 2.5 keeps 2, while 0.5 * 7 = 3.5 keeps 4. A ratio of 0 still
  // keeps 1, a lone block keeps 0, and a ratio of 1.0 over 3 blocks stops at 2, one short of the
  // total.
  struct Case {
    int64_t blocks, prefix;
    double ratio;
    int64_t k;
  } cases[] = {{40, 8, 0.25, 8}, {5, 0, 0.5, 2}, {7, 0, 0.5, 4}, {10, 2, 0.0, 1}, {1, 0, 0.1, 0}, {3, 0, 1.0, 2}};
  for (const auto& c : cases) EXPECT_EQ(H3VSALists::topK(c.blocks, c.prefix, c.ratio), c.k) << c.blocks << " " << c.ratio;
  // NB 40, P 8, k 8: the first room is min(8 + 8 + 35, 40) = 40.
  auto plan = H3VSAPlan::fromSegments({{0, 8 * 64, false}, {8 * 64, 8 * 64 + 32 * 64, true}}, 8, 32, 32,
                                      40 * 64);
  // 8 plain blocks and 32 video tiles: 8 frames make 2 time tiles, and 32 x 32 cells make 16 x 16
  // patches, or 4 x 4 tiles.
  ASSERT_EQ(plan.blocks(), 40);
  auto [qc, kc] = tiedMeans(2, 40, 1);
  auto s = H3VSALists::routeScores(qc, kc, plan, 0.25);
  EXPECT_EQ(s.kk, 8);
  EXPECT_EQ(H3VSALists::blockLists(s.col, s.thr, s.kk, plan, false).maxK, 40);
}

TEST(H3VSALists, ExactListsEqualTheSelectionRuleOnDenseRoutedAndChunkedPlans) {
  H3Layout l(70, 12, 16, 16, 30);
  std::vector<int32_t> textSeg(70, 0);
  for (int i = 20; i < 70; ++i) textSeg[static_cast<size_t>(i)] = i < 45 ? 1 : 2;
  H3VSARoute spans(textSeg, {{0.0, 0.5}, {0.5, 9.0}});
  H3VSARoute chunked(textSeg, {{0.0, 0.5}, {0.5, 9.0}}, std::nullopt, false, H3VSARoute::Chunk{0.5, 0, 8, 1});
  struct Case {
    const char* name;
    H3VSAPlan plan;
  } cases[] = {{"dense", H3VSAPlan::fromLayout(l)},
               {"routed", H3VSAPlan::routed(l, spans, false)},
               {"chunked", H3VSAPlan::routed(l, chunked, false)}};
  for (auto& c : cases) {
    auto [qc, kc] = tiedMeans(3, c.plan.blocks(), 7);
    for (double ratio : {0.1, 0.3}) {
      auto got = H3VSALists::routedLists(qc, kc, c.plan, ratio);
      // Run a second time only to obtain col and kk for the model; the lists under test come from
      // routedLists on the same means.
      auto scores = H3VSALists::routeScores(qc, kc, c.plan, ratio);
      Expected want = bruteForce(scores.col, c.plan, ratio);
      expectLists(got, want, c.plan, c.name);
      // Ties past k overflow the keep count: the exact room is the longest list, not the first room.
      if (!c.plan.seg) {
        EXPECT_GT(want.longest, c.plan.prefixBlocks + scores.kk) << c.name;
      }
    }
  }
}

// The scores are each block pair's product summed channel by channel in float32: within a few
// units in the last place of the float64 product (relative to the row's magnitudes).
TEST(H3VSALists, ScoresAreTheBlockMeanProductsToFloatRounding) {
  auto plan = H3VSAPlan::fromLayout(H3Layout(64, 12, 16, 16, 0));
  at::manual_seed(11);
  const at::Tensor qc = at::randn({3, plan.blocks(), 128}), kc = at::randn({3, plan.blocks(), 128}) + 0.5;
  const at::Tensor col = H3VSALists::routeScores(qc, kc, plan, 0.2).col;
  const at::Tensor want = at::matmul(qc.to(at::kDouble), kc.to(at::kDouble).transpose(1, 2));
  // Dividing by the sum of absolute products keeps cancellation in a score from inflating its
  // relative error. 6e-8 is about 2^-24, the float32 unit roundoff, and 128 channels bring the
  // bound to about 7.7e-6.
  const at::Tensor scale = at::matmul(qc.abs().to(at::kDouble), kc.abs().to(at::kDouble).transpose(1, 2));
  EXPECT_LE(((col.to(at::kDouble) - want).abs() / scale).max().item<double>(), 128 * 6e-8);
}

// Every CPU class scores with the portable loop's fused steps in its order: the same bits, also in
// the columns past the last whole vector.
TEST(H3VSALists, EveryClassScoresWithThePortableLoopsBits) {
  auto plan = H3VSAPlan::dense(45 * 64 - 10);  // 45 blocks: a block of four vectors, then a ragged tail
  at::manual_seed(12);
  const at::Tensor qc = at::randn({2, plan.blocks(), 128}), kc = at::randn({2, plan.blocks(), 128});
  at::Tensor portable;
  {
    // The ceiling lives only in this inner scope, so it is gone before the sweep over the classes
    // starts.
    const core::CpuClassCeiling ceiling(core::CpuClass::portable);
    portable = H3VSALists::routeScores(qc, kc, plan, 0.2).col;
  }
  fixtures::forEachCpuClass([&](core::CpuClass) { EXPECT_TRUE(at::equal(H3VSALists::routeScores(qc, kc, plan, 0.2).col, portable)); });
}

TEST(H3VSALists, CountsPastTheRoomAreKeptAndHeadGroupsJoinWidened) {
  auto plan = H3VSAPlan::fromLayout(H3Layout(64, 12, 16, 16, 0));
  auto [qc, kc] = tiedMeans(5, plan.blocks(), 3);
  auto s = H3VSALists::routeScores(qc, kc, plan, 0.2);
  // A room of 2 cuts the stored keys but not the counts, so cnt can exceed the width of idx and
  // show how much room is needed.
  auto narrow = H3VSALists::build(s.col, s.thr, plan, 2);
  auto wide = H3VSALists::build(s.col, s.thr, plan, plan.blocks());
  EXPECT_TRUE(at::equal(narrow.cnt, wide.cnt));
  EXPECT_TRUE(at::equal(narrow.idx, wide.idx.slice(2, 0, 2)));
  // Some list must be longer than 2, or the narrow build would have cut nothing and the comparison
  // above would prove little.
  EXPECT_GT(wide.cnt.max().item<int32_t>(), 2);

  auto all = H3VSALists::routedLists(qc, kc, plan, 0.2);
  for (const char* bad : {"0", "-2", "x", "2.5", ""}) {
    // Zero, negative, non-numeric and fractional values fall back to the default, which for this
    // small plan is all 5 heads at once.
    setenv("VELMORA_ROUTE_GROUP", bad, 1);
    EXPECT_EQ(H3VSALists::groupSize(plan.blocks(), 5), 5) << bad;
  }
  for (const char* g : {"1", "2", "+3"}) {
    // Five heads are not a multiple of 2 or 3, so those sizes leave a short group. Groups can
    // differ in their longest list, and the join has to pad them to one common room for idx to
    // equal the ungrouped result.
    setenv("VELMORA_ROUTE_GROUP", g, 1);
    auto grouped = H3VSALists::routedLists(qc, kc, plan, 0.2);
    EXPECT_EQ(grouped.maxK, all.maxK) << g;
    EXPECT_TRUE(at::equal(grouped.idx, all.idx)) << g;
    EXPECT_TRUE(at::equal(grouped.cnt, all.cnt)) << g;
  }
  // The defaults below show only once the override is gone: 20000 blocks go one head at a time,
  // while 611 blocks take all 56 heads together.
  unsetenv("VELMORA_ROUTE_GROUP");
  EXPECT_EQ(H3VSALists::groupSize(20000, 56), 1);
  EXPECT_EQ(H3VSALists::groupSize(20000, 1), 1);
  EXPECT_EQ(H3VSALists::groupSize(611, 56), 56);
}

TEST(H3VSALists, DenseMaskAndRefusals) {
  auto plan = H3VSAPlan::fromSegments({{0, 64, false}, {64, 64 + 4 * 64, true}}, 4, 8, 32, 5 * 64);
  auto [qc, kc] = tiedMeans(2, plan.blocks(), 11);
  at::Tensor mask = H3VSALists::route(qc, kc, plan, 0.25);
  // The axes are head, query block and key block; block 0 is the prefix and the other four are
  // video tiles.
  ASSERT_EQ(mask.sizes(), at::IntArrayRef({2, 5, 5}));
  EXPECT_TRUE(mask.select(1, 0).all().item<bool>());  // prefix query rows see everything
  EXPECT_TRUE(mask.select(2, 0).all().item<bool>());  // every row sees the prefix
  // The neighbour rule includes distance 0, so a block sees itself whatever its score.
  for (int64_t r = 1; r < 5; ++r) EXPECT_TRUE(mask[0][r][r].item<bool>());
  // Refused in turn are unequal block counts, double-precision keys and a plan without blocks.
  EXPECT_THROW(H3VSALists::routeScores(qc.slice(1, 0, 4), kc, plan, 0.1), std::invalid_argument);
  EXPECT_THROW(H3VSALists::routeScores(qc, kc.to(at::kDouble), plan, 0.1), std::invalid_argument);
  EXPECT_THROW(H3VSALists::routeScores(at::zeros({2, 0, 128}), at::zeros({2, 0, 128}), H3VSAPlan::dense(0), 0.1),
               std::invalid_argument);
}

TEST(H3VSAReference, EqualsPlainAttentionAndIgnoresEmptySlotsAndChunking) {
  at::manual_seed(5);
  // All blocks allowed on a dense plan of 192 rows: ordinary softmax attention.
  auto dense = H3VSAPlan::dense(192);
  // 192 rows fill three blocks exactly, so no slot is empty and the tensors can be passed without
  // toTiles.
  at::Tensor q = at::randn({192, 3, 128}), k = at::randn({192, 3, 128}), v = at::randn({192, 3, 128});
  at::Tensor all = at::ones({3, 3, 3}, at::kBool);
  at::Tensor ref = H3VSAReference::attention(q, k, v, dense, all, std::nullopt, 64);
  // The reference puts rows before heads, while this call takes batch, heads, rows, channels,
  // hence the permutes on the way in and out.
  at::Tensor plain = core::scaledDotProductAttention(q.permute({1, 0, 2}).unsqueeze(0), k.permute({1, 0, 2}).unsqueeze(0),
                                                     v.permute({1, 0, 2}).unsqueeze(0), 1 / std::sqrt(128.0f))[0]
                         .permute({1, 0, 2});
  EXPECT_LT((ref - plain).abs().max().item<float>(), 1e-5);

  // Empty slots: whatever the padding rows of k and v hold, they get no weight.
  auto padded = H3VSAPlan::fromSegments({{0, 10, false}, {10, 10 + 48, true}}, 3, 8, 8, 58);
  at::Tensor x = at::randn({58, 4, 128});
  at::Tensor qt = H3VSA::toTiles(x, padded), kt = H3VSA::toTiles(x * 0.5, padded), vt = H3VSA::toTiles(x + 1, padded);
  // The diagonal leaves each query block at least one key block; with all keys masked, softmax
  // would have nothing to normalise over.
  at::Tensor mask = at::rand({4, 2, 2}).lt(0.6) | at::eye(2, at::kBool).unsqueeze(0);
  at::Tensor base = H3VSAReference::attention(qt, kt, vt, padded, mask, std::nullopt, 64);
  at::Tensor noisyK = kt.clone(), noisyV = vt.clone();
  // A negative src marks an empty slot. With 1e6 stored there, even a leaked weight of 1e-6 would
  // move the output by about 1, far past the tolerance.
  for (int64_t i = 0; i < padded.paddedRows(); ++i)
    if (padded.src[static_cast<size_t>(i)] < 0) noisyK[i].fill_(50), noisyV[i].fill_(1e6);
  at::Tensor noisy = H3VSAReference::attention(qt, noisyK, noisyV, padded, mask, std::nullopt, 64);
  EXPECT_TRUE(at::allclose(base, noisy, 1e-5, 1e-5));
  // 7 does not divide the 128 slots and 1000 exceeds them, so short and oversized chunks are both
  // covered.
  for (int64_t chunk : {1, 7, 1000}) {
    at::Tensor c = H3VSAReference::attention(qt, kt, vt, padded, mask, std::nullopt, chunk);
    EXPECT_TRUE(at::allclose(base, c, 1e-5, 1e-5)) << chunk;
  }
  // Refused in turn are a chunk of zero, keys for 64 of the 128 slots, and a mask for two of the
  // four heads.
  EXPECT_THROW(H3VSAReference::attention(qt, kt, vt, padded, mask, std::nullopt, 0), std::invalid_argument);
  EXPECT_THROW(H3VSAReference::attention(qt, kt.slice(0, 0, 64), vt, padded, mask, std::nullopt, 64), std::invalid_argument);
  EXPECT_THROW(H3VSAReference::attention(qt, kt, vt, padded, mask.slice(0, 0, 2), std::nullopt, 64), std::invalid_argument);
}

TEST(H3VSAReference, SplitScoresGlobalKeysWithTheRotatedQueriesAndHeadsKeepTheirOrder) {
  at::manual_seed(9);
  auto plan = H3VSAPlan::dense(128);
  at::Tensor q = at::randn({128, 3, 128}), qRot = at::randn({128, 3, 128}), k = at::randn({128, 3, 128}),
             v = at::randn({128, 3, 128});
  at::Tensor mask = at::ones({3, 2, 2}, at::kBool);
  // Output columns follow this request, not the head numbering: column 0 is head 2 and column 1 is
  // head 0.
  const std::vector<int64_t> heads = {2, 0};
  at::Tensor plainOut = H3VSAReference::attention(q, k, v, plan, mask, heads, 32);
  at::Tensor rotOut = H3VSAReference::attention(qRot, k, v, plan, mask, heads, 32);
  // With both flags equal, one query tensor does all the scoring, so the split must match plain
  // attention with q or with qRot.
  EXPECT_TRUE(at::allclose(H3VSAReference::attentionSplit(q, qRot, k, v, plan, mask, {false, false}, heads, 32), plainOut));
  EXPECT_TRUE(at::allclose(H3VSAReference::attentionSplit(q, qRot, k, v, plan, mask, {true, true}, heads, 32), rotOut));
  at::Tensor every = H3VSAReference::attention(q, k, v, plan, mask, std::nullopt, 32);
  ASSERT_EQ(plainOut.size(1), 2);
  EXPECT_TRUE(at::equal(plainOut.select(1, 0), every.select(1, 2)));
  EXPECT_TRUE(at::equal(plainOut.select(1, 1), every.select(1, 0)));
}

/*
 * Holds the INT8 attention kernels to a float reference within a tolerance, and their CPU paths to
 * the portable path bit for bit. Seeded operands go through the statistics, which give the key
 * mean, the value scale and the routed lists; the quantised tiles are then launched densely or by
 * those lists. Tiles, plan and lists must come from the same operands, or a comparison means
 * nothing. Later tests feed operands that do not fit and values that are not finite. The thread
 * count is shared process state, so the test that changes it also puts it back.
 */
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "Fixtures/ForEachCpuClass.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "H3/H3VSAInt8.hpp"
#include "H3/H3VSAInt8Kernel.hpp"
#include "H3/H3VSAInt8Tiles.hpp"
#include "H3/H3VSAReference.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"

using h3::H3Layout;
using h3::H3VSA;
using h3::H3VSAAvailability;
using h3::H3VSAInt8;
using h3::H3VSALists;
using h3::H3VSAPlan;
using h3::H3VSAReference;
using Tiles = H3VSAInt8::Tiles;

namespace {

// A small clip whose tiles are not all full: 10 text rows, 4 x 6 x 10 patches.
H3Layout smallClip() { return H3Layout(10, 6, 12, 20, 9); }

struct Operands {
  at::Tensor q, k, v;
};

// Reseeding makes a seed name one fixed set of operands, whichever tests ran before. The braces
// evaluate from left to right, so q, k and v draw from the generator in that order. The 0.3 shift
// gives the keys a mean clearly away from zero, which the centring has to take out.
Operands randomOperands(int64_t rows, int64_t heads, uint64_t seed) {
  at::manual_seed(seed);
  return {at::randn({rows, heads, 128}).to(at::kBFloat16), (at::randn({rows, heads, 128}) + 0.3).to(at::kBFloat16),
          at::randn({rows, heads, 128}).to(at::kBFloat16)};
}

// The error is measured against b, so the reference goes second and must not be all zero. Both
// sides are widened to float first, so the difference is not rounded to BFloat16.
float int8RelativeL2(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.to(at::kFloat), y = b.to(at::kFloat);
  return ((x - y).pow(2).sum().sqrt() / y.pow(2).sum().sqrt()).item<float>();
}

// The block mask of a set of lists: prefix query blocks see everything, sparse ones their lists.
at::Tensor listMask(const H3VSALists::Lists& l, const H3VSAPlan& plan, int64_t heads) {
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  at::Tensor mask = at::zeros({heads, nb, nb}, at::kBool);
  // Axis 1 is the query block and axis 2 the key block, so this opens every key to the prefix
  // queries.
  mask.slice(1, 0, p).fill_(true);
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t i = 0; i < nb - p; ++i) {
      // A count may exceed the room in the list, so it is capped: a count of 5 with maxK 2 reads
      // two entries.
      const int64_t n = std::min<int64_t>(l.cnt[h][i].item<int32_t>(), l.maxK);
      // List rows count from the first block after the prefix, hence p + i, while the entries are
      // block numbers in the whole plan. A key listed twice sets the same cell again.
      for (int64_t j = 0; j < n; ++j) mask[h][p + i][l.idx[h][i][j].item<int32_t>()] = true;
    }
  return mask;
}

at::Tensor reference(const Operands& o, const H3VSAPlan& plan, const at::Tensor& mask) {
  // The reference works on tiles, so the operands are put in the plan's order first and the result
  // is brought back to row order, where it can be compared with the INT8 output.
  at::Tensor r = H3VSAReference::attention(H3VSA::toTiles(o.q, plan), H3VSA::toTiles(o.k, plan), H3VSA::toTiles(o.v, plan),
                                           plan, mask, std::nullopt, 256);
  return H3VSA::fromTiles(r, plan);
}

Tiles quantised(const Operands& o, const H3VSAPlan& plan) {
  auto st = H3VSAInt8::stats(o.q, o.k, o.v, plan);
  // The row count turns the key sums into means, so it must be that of the operands the sums were
  // taken over.
  auto [kmean, vsc] = H3VSAInt8::meanAndScale(st.ksum, st.vmax, o.q.size(0));
  return H3VSAInt8::quant(o.q, o.k, o.v, plan, kmean, vsc);
}

H3VSALists::Lists listsOf(const Operands& o, const H3VSAPlan& plan, double ratio) {
  auto st = H3VSAInt8::stats(o.q, o.k, o.v, plan);
  // The lists depend on the float statistics alone, so they can be built without quantising and
  // used both for a launch and for the reference mask.
  return H3VSALists::routedLists(st.qc, st.kc, plan, ratio);
}

// The prefix is the number of query blocks that attend everything. Passing plan.blocks() with no
// lists makes the launch fully dense; a smaller prefix needs lists for the remaining blocks. A
// fill presets the output, so that rows left unwritten show up.
at::Tensor launch(const Tiles& t, const H3VSAPlan& plan, int64_t rows, int64_t prefix,
                  const std::optional<H3VSALists::Lists>& lists, H3VSAInt8::Launch how,
                  std::optional<float> fill = std::nullopt) {
  return H3VSAInt8::attentionTiles(t, plan, rows, prefix, lists, fill, how);
}

}  // namespace

TEST(H3VSAInt8, StatsAndQuantEqualTheirArrayFormulations) {
  H3Layout l = smallClip();
  auto plan = H3VSAPlan::fromLayout(l);
  Operands o = randomOperands(l.seqLen, 3, 1);
  // Tile 3 (a video tile) of head 1 holds one key vector everywhere; channel 5 of head 2's values is 0.
  const at::Tensor same = at::randn({128}).to(at::kBFloat16);
  // Slot s of tile b is entry b * 64 + s of src, which gives the row it came from. Stopping at
  // blockLen keeps to the slots that hold a row.
  for (int64_t s = 0; s < plan.blockLen[3]; ++s) o.k[plan.src[static_cast<size_t>(3 * 64 + s)]][1] = same;
  o.v.select(1, 2).select(1, 5).zero_();

  auto st = H3VSAInt8::stats(o.q, o.k, o.v, plan);
  auto ref = H3VSAAvailability::referenceStats(o.q, o.k, o.v, plan);
  // A maximum does not depend on the order of its terms, so it has to match exactly. The sums
  // behind the other three round differently in another order and get a tolerance.
  EXPECT_TRUE(at::equal(st.vmax, ref.vmax));
  EXPECT_TRUE(at::allclose(st.qc, ref.qc, 1e-5, 1e-5));
  EXPECT_TRUE(at::allclose(st.kc, ref.kc, 1e-5, 1e-5));
  EXPECT_TRUE(at::allclose(st.ksum, ref.ksum, 1e-5, 1e-4));

  auto [kmean, vsc] = H3VSAInt8::meanAndScale(st.ksum, st.vmax, l.seqLen);
  // The channel's maximum is 0, and the floor of 1e-8 keeps its scale above zero, so dividing by
  // it stays defined.
  EXPECT_FLOAT_EQ(vsc[2][5].item<float>(), 1e-8f / 127.0f);
  kmean[1] = same.to(at::kFloat);  // centre head 1 on tile 3's key
  Tiles t = H3VSAInt8::quant(o.q, o.k, o.v, plan, kmean, vsc);
  Tiles r = H3VSAAvailability::referenceQuant(o.q, o.k, o.v, plan, kmean, vsc);
  EXPECT_TRUE(at::equal(t.q8, r.q8));
  EXPECT_TRUE(at::equal(t.qsc, r.qsc));
  EXPECT_TRUE(at::equal(t.k8, r.k8));
  EXPECT_TRUE(at::equal(t.ksc, r.ksc));
  EXPECT_TRUE(at::equal(t.v8, r.v8));
  // Every key of this tile equals the mean, so nothing is left after centring. The scale is then 1
  // rather than 0, and all codes are 0.
  EXPECT_FLOAT_EQ(t.ksc[1][3].item<float>(), 1.0f);
  EXPECT_EQ(t.k8[1][3].abs().max().item<int8_t>(), 0);
  // Padding slots: zero queries and keys, values stored as 128.
  const int64_t last = plan.blocks() - 1, len = plan.blockLen[static_cast<size_t>(last)];
  // With a full last tile the padding slices below would be empty, and a maximum over nothing is
  // an error.
  ASSERT_LT(len, 64);
  EXPECT_EQ(t.k8[0][last].slice(0, len).abs().max().item<int8_t>(), 0);
  // Query codes are indexed by the flat slot, key and value codes by tile and then slot, hence the
  // different slices.
  EXPECT_EQ(t.q8[0].slice(0, last * 64 + len, last * 64 + 64).abs().max().item<int8_t>(), 0);
  EXPECT_TRUE(t.v8[0][last].slice(0, len).eq(128).all().item<bool>());

  // A zero value channel gives exactly zero output.
  at::Tensor out = H3VSAInt8::attention(o.q, o.k, o.v, plan, false, 0.1);
  EXPECT_EQ(out.select(1, 2).select(1, 5).abs().max().item<float>(), 0);
}

TEST(H3VSAInt8, FollowsTheFloatReferenceUnderTheListsMask) {
  H3Layout l = smallClip();
  auto tiled = H3VSAPlan::fromLayout(l);
  auto dense = H3VSAPlan::dense(l.seqLen);
  Operands o = randomOperands(l.seqLen, 2, 2);
  EXPECT_LT(int8RelativeL2(H3VSAInt8::attention(o.q, o.k, o.v, dense, false, 0.1),
                       reference(o, dense, at::ones({2, dense.blocks(), dense.blocks()}, at::kBool))),
            0.05);
  for (double ratio : {0.1, 0.5}) {
    // The attention routes its own lists from the same operands and ratio, so this mask names the
    // tiles it should visit. A difference in routing would show up as a large error.
    auto lists = listsOf(o, tiled, ratio);
    at::Tensor got = H3VSAInt8::attention(o.q, o.k, o.v, tiled, true, ratio);
    EXPECT_LT(int8RelativeL2(got, reference(o, tiled, listMask(lists, tiled, 2))), 0.05) << ratio;
  }
  // The probe's waves on its two-segment plan.
  auto probe = H3VSAAvailability::probeAttention();
  EXPECT_LT(probe.denseErr, 0.05);
  EXPECT_TRUE(probe.sparseFinite);
}

TEST(H3VSAInt8, ListsAndGroupsDecideWhatIsVisitedAndWritten) {
  H3Layout l = smallClip();
  auto plan = H3VSAPlan::fromLayout(l);
  const int64_t heads = 2, nb = plan.blocks(), p = plan.prefixBlocks, nvq = nb - p;
  Operands o = randomOperands(l.seqLen, heads, 3);
  Tiles t = quantised(o, plan);
  std::vector<H3VSAInt8::Path> paths{H3VSAInt8::Path::portable};
  // The AVX2 path may only be launched on a CPU that has its instructions.
  if (core::cpuClassAtLeast(core::CpuClass::avx2)) paths.push_back(H3VSAInt8::Path::avx2);
  for (const H3VSAInt8::Path path : paths) {
    SCOPED_TRACE(path == H3VSAInt8::Path::avx2 ? "avx2" : "portable");
    const H3VSAInt8::Launch how{path, false, 1};

    // Two keys listed, but a count of 5 with room 2 visits only those two; count 0 writes zeros.
    H3VSALists::Lists two{at::full({heads, nvq, 2}, static_cast<int32_t>(nb), at::kInt), at::zeros({heads, nvq}, at::kInt), 2};
    for (int64_t i = 0; i < nvq; ++i) {
      two.idx[0][i][0] = 0;
      // Each query tile of head 0 lists tile 0 and itself, so both of its entries are real tiles.
      two.idx[0][i][1] = static_cast<int32_t>(p + i);
      two.cnt[0][i] = 2;
    }
    H3VSALists::Lists over = two;
    // Copying the lists copies only tensor handles. Without the clone the fill would change the
    // counts in two as well, and the comparison would prove nothing.
    over.cnt = two.cnt.clone();
    over.cnt[0].fill_(5);
    at::Tensor a = launch(t, plan, l.seqLen, p, two, how), b = launch(t, plan, l.seqLen, p, over, how);
    EXPECT_TRUE(at::equal(a, b));
    // The loop starts after the prefix, because prefix tiles attend everything and are not zero in
    // head 1.
    for (int64_t i = 0; i < nvq; ++i)
      for (int64_t s = 0; s < plan.blockLen[static_cast<size_t>(p + i)]; ++s)
        EXPECT_EQ(a[plan.src[static_cast<size_t>((p + i) * 64 + s)]][1].abs().max().item<float>(), 0);

    // Padding slots of the key tiles are never attended: garbage there changes nothing.
    Tiles noisy = t;
    noisy.k8 = t.k8.clone();
    noisy.v8 = t.v8.clone();
    const int64_t last = nb - 1, len = plan.blockLen[static_cast<size_t>(last)];
    // After the select, axis 1 is the slot, so this overwrites only slots from len upwards in the
    // last tile. The launches are dense, so every query visits that tile.
    noisy.k8.select(1, last).slice(1, len).fill_(100);
    noisy.v8.select(1, last).slice(1, len).fill_(7);
    EXPECT_TRUE(at::equal(launch(noisy, plan, l.seqLen, nb, std::nullopt, how), launch(t, plan, l.seqLen, nb, std::nullopt, how)));

    // Query groups that do not divide the tile count write every row exactly once.
    ASSERT_NE(nb % 3, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Starting from NaN, a row that no group writes stays NaN and is caught by the next check.
    at::Tensor grouped = launch(t, plan, l.seqLen, nb, std::nullopt, {path, true, 3}, nan);
    EXPECT_FALSE(grouped.isnan().any().item<bool>());
    EXPECT_TRUE(at::equal(grouped, launch(t, plan, l.seqLen, nb, std::nullopt, how)));
  }
}

TEST(H3VSAInt8, PathsStagingAndThreadsGiveTheSameBits) {
  H3Layout l = smallClip();
  auto plan = H3VSAPlan::fromLayout(l);
  Operands o = randomOperands(l.seqLen, 3, 4);
  // Keys of the second-to-last tile that are large multiples of some queries: those rows' running
  // maxima move late in the walk and the other rows' in the same lanes do not.
  const int64_t late = plan.blocks() - 2;
  // Keys in slots 0, 5 up to 25 become six times the queries of rows 3, 10 up to 38, all in head
  // 1. The tile needs at least 26 rows for them all to land in real slots.
  for (int64_t s = 0; s < 6; ++s)
    o.k[plan.src[static_cast<size_t>(late * 64 + 5 * s)]][1] = (o.q[7 * s + 3][1].to(at::kFloat) * 6).to(at::kBFloat16);
  Tiles t = quantised(o, plan);
  auto lists = listsOf(o, plan, 0.3);
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks, rows = l.seqLen;
  using P = H3VSAInt8::Path;
  // The portable path, unstaged, with one query tile per group, is the yardstick for the other
  // launches here.
  const at::Tensor dense = launch(t, plan, rows, nb, std::nullopt, {P::portable, false, 1});
  const at::Tensor sparse = launch(t, plan, rows, p, lists, {P::portable, false, 1});
  EXPECT_TRUE(at::equal(dense, launch(t, plan, rows, nb, std::nullopt, {P::portable, true, 4})));
  EXPECT_TRUE(at::equal(sparse, launch(t, plan, rows, p, lists, {P::portable, true, 1})));
  // A tile of odd length (the last of 387 rows holds 3): its last key pairs with no other.
  const Operands odd{o.q.slice(0, 0, rows - 1), o.k.slice(0, 0, rows - 1), o.v.slice(0, 0, rows - 1)};
  const auto oddPlan = H3VSAPlan::dense(rows - 1);
  // The shorter operands are quantised afresh, because leaving out a row changes the key mean and
  // may change the value scales.
  const Tiles oddTiles = quantised(odd, oddPlan);
  const at::Tensor oddDense = launch(oddTiles, oddPlan, rows - 1, oddPlan.blocks(), std::nullopt, {P::portable, false, 1});
  const int threads = at::get_num_threads();
  at::set_num_threads(1);
  // The work is split differently with 1 and with 8 threads, and the bits must not depend on that
  // split.
  EXPECT_TRUE(at::equal(sparse, launch(t, plan, rows, p, lists, {P::portable, false, 1})));
  at::set_num_threads(8);
  EXPECT_TRUE(at::equal(dense, launch(t, plan, rows, nb, std::nullopt, {P::portable, true, 4})));
  at::set_num_threads(threads);
  for (const int n : {1, 8}) {
    // Without AVX2 the loop ends before it touches the thread count.
    if (!core::cpuClassAtLeast(core::CpuClass::avx2)) break;
    at::set_num_threads(n);
    for (const H3VSAInt8::Launch how : {H3VSAInt8::Launch{P::avx2, false, 1}, {P::avx2, true, 4}, {P::avx2, true, 3}})
      EXPECT_TRUE(at::equal(dense, launch(t, plan, rows, nb, std::nullopt, how))) << n << " threads, " << how.qbs;
    EXPECT_TRUE(at::equal(sparse, launch(t, plan, rows, p, lists, {P::avx2, true, 4}))) << n << " threads";
    EXPECT_TRUE(at::equal(oddDense, launch(oddTiles, oddPlan, rows - 1, oddPlan.blocks(), std::nullopt, {P::avx2, true, 4})));
  }
  // This has to come before the skip below, which returns from the test and would leave later
  // tests on 8 threads.
  at::set_num_threads(threads);
  if (!core::int8::cpuHasVnni()) GTEST_SKIP() << "this CPU has no AVX-512 VNNI: the VNNI path cannot run";
  EXPECT_TRUE(at::equal(dense, launch(t, plan, rows, nb, std::nullopt, {P::vnni, true, 4})));
  EXPECT_TRUE(at::equal(sparse, launch(t, plan, rows, p, lists, {P::vnni, false, 1})));
}

TEST(H3VSAInt8, ScalarAndVectorExp2Agree) {
  at::manual_seed(6);
  // The random part covers -16 up to 4, and the eight fixed values add extremes, zero and its near
  // neighbours. That makes 4104 values, or 513 groups of eight, so the loop leaves none out.
  at::Tensor x = at::cat({at::rand({4096}) * 20 - 16, at::tensor({-200.0f, -126.0f, 0.0f, 7.994353f, 1e-7f, -1e-7f, 126.0f, 300.0f})});
  const float* xs = x.data_ptr<float>();
  for (int64_t i = 0; i + 8 <= x.numel(); i += 8) {
    float y[8];
    h3::vsakernel::exp2Fast8(xs + i, y);
    for (int j = 0; j < 8; ++j) {
      const float s = h3::vsakernel::exp2Fast(xs[i + j]);
      // The two versions must agree in every bit, since the scalar and vector paths are held to
      // identical outputs.
      ASSERT_EQ(std::memcmp(&s, &y[j], sizeof s), 0) << xs[i + j];
      // Accuracy is checked only inside this range. At -200, -126, 126 and 300 the two versions
      // merely have to agree with each other.
      if (xs[i + j] > -100 && xs[i + j] < 100) {
        EXPECT_NEAR(s / std::exp2(xs[i + j]), 1.0, 3e-4) << xs[i + j];
      }
    }
  }
}

TEST(H3VSAInt8, OperandsThatDoNotFitAreRefusedByName) {
  H3Layout l = smallClip();
  auto plan = H3VSAPlan::fromLayout(l);
  Operands o = randomOperands(l.seqLen, 2, 5);
  // Only invalid_argument is turned into text; any other exception escapes and fails the test. A
  // call that throws nothing gives "no error", which holds none of the names searched for.
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Each call spoils one operand only: k lacks a row, v has one head instead of two, q has 64
  // channels instead of 128. The message must name that operand.
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q, o.k.slice(0, 1), o.v, plan, false, 0.1); }).find("k "), std::string::npos);
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q, o.k, o.v.slice(1, 0, 1), plan, false, 0.1); }).find("v "), std::string::npos);
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q.slice(2, 0, 64), o.k, o.v, plan, false, 0.1); }).find("q "), std::string::npos);
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q, o.k, o.v, H3VSAPlan::dense(l.seqLen - 1), false, 0.1); }).find("plan"),
            std::string::npos);
  auto broken = plan;
  // Two slots now claim the same row, so one row would be written twice and another not at all.
  broken.src[1] = broken.src[0];
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q, o.k, o.v, broken, false, 0.1); }).find("twice"), std::string::npos);
  // The plan is restored first, so that the block length is the only thing wrong with it.
  broken = plan;
  broken.blockLen[0] = 3;
  EXPECT_NE(message([&] { H3VSAInt8::attention(o.q, o.k, o.v, broken, false, 0.1); }).find("blockLen"), std::string::npos);

  Tiles t = quantised(o, plan);
  auto lists = listsOf(o, plan, 0.2);
  const int64_t p = plan.prefixBlocks;
  auto bad = lists;
  // The clone keeps the good lists intact, since they are the starting point for each bad set
  // below.
  bad.idx = lists.idx.clone();
  bad.idx[0][0][0] = static_cast<int32_t>(plan.blocks() + 3);
  EXPECT_NE(message([&] { H3VSAInt8::attentionTiles(t, plan, l.seqLen, p, bad); }).find("lists idx"), std::string::npos);
  bad = lists;
  bad.cnt = lists.cnt.clone();
  bad.cnt[1][0] = -1;
  EXPECT_NE(message([&] { H3VSAInt8::attentionTiles(t, plan, l.seqLen, p, bad); }).find("lists cnt"), std::string::npos);
  bad = lists;
  // This drops the first query tile, so the lists no longer cover every block after the prefix.
  bad.idx = lists.idx.slice(1, 1);
  EXPECT_NE(message([&] { H3VSAInt8::attentionTiles(t, plan, l.seqLen, p, bad); }).find("lists idx"), std::string::npos);
  // The prefix is shorter than the plan, so without lists nothing says which keys the remaining
  // blocks visit.
  EXPECT_NE(message([&] { H3VSAInt8::attentionTiles(t, plan, l.seqLen, p, std::nullopt); }).find("lists"), std::string::npos);

  auto rot = std::make_pair(at::ones({l.seqLen, 16}), at::zeros({l.seqLen, 16}));
  EXPECT_EQ(message([&] { H3VSAInt8::attention(o.q, o.k, o.v, plan, true, 0.1, rot); }),
            "window-clock rotation (VELMORA_LVSA_ROPE=1) is not supported by the INT8 attention");
}

// The tile lanes of every CPU class here against the portable loops.
TEST(H3VSAInt8, TileLanesGiveThePortableLoopsBits) {
  H3Layout l = smallClip();
  auto plan = H3VSAPlan::fromLayout(l);
  Operands o = randomOperands(l.seqLen, 3, 7);
  // The three bad values sit in different heads and operands, so each one passes through its own
  // part of the statistics and the quantisation.
  o.q[5][1][7] = std::numeric_limits<float>::infinity();
  o.k[plan.src[3 * 64 + 2]][2][9] = std::numeric_limits<float>::quiet_NaN();
  o.v[40][0][100] = -std::numeric_limits<float>::infinity();
  // Both stages run under the CPU class in force at the call, so a difference in the statistics
  // would also carry over into the codes.
  auto run = [&] {
    auto st = H3VSAInt8::stats(o.q, o.k, o.v, plan);
    auto [kmean, vsc] = H3VSAInt8::meanAndScale(st.ksum, st.vmax, l.seqLen);
    return std::make_pair(st, H3VSAInt8::quant(o.q, o.k, o.v, plan, kmean, vsc));
  };
  std::optional<std::pair<H3VSAInt8::Stats, H3VSAInt8::Tiles>> loops;
  {
    // The ceiling ends with this block; left in place, it would hold the later runs to the
    // portable loops too.
    const core::CpuClassCeiling portable(core::CpuClass::portable);
    loops = run();
  }
  const auto& [ps, pt] = *loops;
  fixtures::forEachCpuClass([&](core::CpuClass) {
    const auto [st, t] = run();
    // A NaN is not equal to itself under at::equal, so these comparisons also require that none of
    // the tensors holds one.
    for (const auto& [a, b] : {std::pair{st.qc, ps.qc}, {st.kc, ps.kc}, {st.ksum, ps.ksum}, {st.vmax, ps.vmax}, {t.q8, pt.q8},
                                {t.qsc, pt.qsc}, {t.k8, pt.k8}, {t.ksc, pt.ksc}, {t.v8, pt.v8}, {t.notFinite, pt.notFinite}})
      EXPECT_TRUE(at::equal(a, b));
    // The bad values must not leak into the centres or query scales; notFinite records them apart.
    EXPECT_TRUE(at::isfinite(st.qc).all().item<bool>() && at::isfinite(t.qsc).all().item<bool>());
  });
}

// A value that is not finite reaches the outputs as NaN wherever the dense softmax would carry it
// (a query's row, every row that attends a key, the channel of a value); the rest keeps the
// codes and results it has without it.
TEST(H3VSAInt8, NonFiniteInputsReachTheOutputsAsNaN) {
  H3Layout l = smallClip();
  auto dense = H3VSAPlan::dense(l.seqLen);
  auto tiled = H3VSAPlan::fromLayout(l);
  const Operands clean = randomOperands(l.seqLen, 2, 8);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const int64_t row = 70, key = 200;
  struct Case {
    const char* what;
    std::function<void(Operands&)> spoil;
  };
  const Case cases[] = {
      {"query", [&](Operands& o) { o.q[row][0][3] = nan; }},
      {"key", [&](Operands& o) { o.k[key][0][5] = inf; }},
      {"value", [&](Operands& o) { o.v[key][0][17] = -inf; }},
  };
  const float scale = 1.0f / std::sqrt(128.0f);
  auto sdpa = [&](const Operands& o) {
    // The operands are stored as rows, heads, channels, while this call wants a batch axis, then
    // heads, then rows. The result is turned back to match.
    return core::scaledDotProductAttention(o.q.permute({1, 0, 2}).unsqueeze(0), o.k.permute({1, 0, 2}).unsqueeze(0),
                                           o.v.permute({1, 0, 2}).unsqueeze(0), scale)[0]
        .permute({1, 0, 2});
  };
  const at::Tensor before = H3VSAInt8::attention(clean.q, clean.k, clean.v, dense, false, 0.1);
  for (const Case& c : cases) {
    // The spoiling writes in place, so without clones it would reach the clean operands and the
    // cases after it.
    Operands o{clean.q.clone(), clean.k.clone(), clean.v.clone()};
    c.spoil(o);
    const at::Tensor got = H3VSAInt8::attention(o.q, o.k, o.v, dense, false, 0.1);
    const at::Tensor want = sdpa(o);
    // This runs one way only: wherever the float result is not finite, the INT8 result must be
    // NaN. The counts below make sure that NaN does not spread further.
    EXPECT_TRUE(got.isnan().masked_select(~at::isfinite(want)).all().item<bool>()) << c.what;
    // The bad value is in head 0, so head 1 must keep exactly the bits it had with clean operands.
    EXPECT_TRUE(at::equal(got.select(1, 1), before.select(1, 1))) << c.what;
    const at::Tensor nanHead = got.select(1, 0).isnan();
    if (c.what == std::string("query")) {
      EXPECT_TRUE(nanHead[row].all().item<bool>());
      // One row of 128 channels and nothing else.
      EXPECT_EQ(nanHead.sum().item<int64_t>(), 128);
    } else if (c.what == std::string("key")) {
      EXPECT_TRUE(nanHead.all().item<bool>());
    } else {
      EXPECT_TRUE(nanHead.select(1, 17).all().item<bool>());
      // One channel in every row, so the count equals the number of rows.
      EXPECT_EQ(nanHead.sum().item<int64_t>(), l.seqLen);
    }
    // Sparse: only the rows whose lists hold the key's tile see it; both paths agree bit for bit.
    const int64_t tile = tiled.inv[key] / 64;
    // The lists come from the spoiled operands, so the mask and the launch below share the same
    // routing.
    auto lists = listsOf(o, tiled, 0.1);
    Tiles t = quantised(o, tiled);
    at::Tensor sparse = launch(t, tiled, l.seqLen, tiled.prefixBlocks, lists, {H3VSAInt8::Path::portable, false, 1});
    const at::Tensor mask = listMask(lists, tiled, 2)[0].select(1, tile);  // query tiles that visit it
    for (int64_t qb = 0; qb < tiled.blocks(); ++qb)
      for (int64_t s = 0; s < tiled.blockLen[static_cast<size_t>(qb)]; ++s) {
        const int64_t r = tiled.src[static_cast<size_t>(qb * 64 + s)];
        // A bad query spoils its own row whatever it visits. A bad key or value reaches all rows
        // of the query tiles that visit its tile, prefix tiles included.
        const bool reached = c.what == std::string("query") ? r == row : mask[qb].item<bool>();
        // One NaN channel is enough, because a bad value spoils only channel 17 of a row.
        EXPECT_EQ(sparse[r][0].isnan().any().item<bool>(), reached) << c.what << " row " << r;
      }
    if (core::cpuClassAtLeast(core::CpuClass::avx2)) {
      const at::Tensor avx2 = launch(t, tiled, l.seqLen, tiled.prefixBlocks, lists, {H3VSAInt8::Path::avx2, false, 1});
      // Viewed as 16-bit integers, NaNs with the same bits compare equal, which they would not do
      // as numbers.
      EXPECT_TRUE(at::equal(sparse.view(at::kShort), avx2.view(at::kShort))) << c.what;
    }
    if (core::int8::cpuHasVnni()) {
      const at::Tensor vnni = launch(t, tiled, l.seqLen, tiled.prefixBlocks, lists, {H3VSAInt8::Path::vnni, false, 1});
      EXPECT_TRUE(at::equal(sparse.view(at::kShort), vnni.view(at::kShort))) << c.what;
    }
  }
}

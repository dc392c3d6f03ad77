/*
 * Checks how a sequence of rows is cut into blocks of 64 slots and which routing data goes with
 * the blocks. A plan maps both ways: src gives the row in a slot, or a negative value for an empty
 * one, and inv gives the slot of a row. expectWellFormed tests that mapping on plans built from
 * segments, layouts and routes, while the separate tests pin tile contents, route cuts, visible
 * counts and bands. toTiles and fromTiles are tested as a round trip over such plans.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "H3/H3VSAPlan.hpp"

using h3::H3Layout;
using h3::H3VSA;
using h3::H3VSAPlan;
using h3::H3VSARoute;

namespace {

// Every row held exactly once, real slots first, blockLen and inv consistent.
void expectWellFormed(const H3VSAPlan& plan, int64_t seqLen) {
  ASSERT_EQ(plan.paddedRows(), 64 * plan.blocks());
  ASSERT_EQ(static_cast<int64_t>(plan.inv.size()), seqLen);
  // Counting visits catches a lost row (0) as well as a row placed twice (2).
  std::vector<int> seen(static_cast<size_t>(seqLen), 0);
  for (int64_t b = 0; b < plan.blocks(); ++b) {
    int32_t len = 0;
    bool ended = false;
    for (int64_t s = 0; s < 64; ++s) {
      const int32_t r = plan.src[static_cast<size_t>(64 * b + s)];
      if (r < 0) {
        ended = true;
        continue;
      }
      // Real slots have to come first, so that blockLen alone tells where a block's rows end.
      ASSERT_FALSE(ended) << "block " << b << " has a real slot after an empty one";
      ++len;
      ++seen[static_cast<size_t>(r)];
      EXPECT_EQ(plan.inv[static_cast<size_t>(r)], 64 * b + s);
    }
    EXPECT_EQ(plan.blockLen[static_cast<size_t>(b)], len);
  }
  for (int64_t r = 0; r < seqLen; ++r) EXPECT_EQ(seen[static_cast<size_t>(r)], 1) << "row " << r;
  EXPECT_LE(plan.prefixBlocks, plan.blocks());
}

}  // namespace

TEST(H3VSAPlan, VideoTilesGroupFourFramesRowsAndColumns) {
  // 5 frames of 16 x 24 latent cells: 8 x 12 patches, 2 x 2 x 3 tiles.
  auto plan = H3VSAPlan::fromSegments({{0, 480, true}}, 5, 16, 24, 480);
  expectWellFormed(plan, 480);
  ASSERT_EQ(plan.blocks(), 12);
  EXPECT_EQ(plan.prefixBlocks, 0);
  for (int64_t b = 0; b < 6; ++b) EXPECT_EQ(plan.blockLen[static_cast<size_t>(b)], 64);
  for (int64_t b = 6; b < 12; ++b) {
    // The last six tiles hold only frame 4, so 4 x 4 patches fill 16 slots and 48 stay empty.
    EXPECT_EQ(plan.blockLen[static_cast<size_t>(b)], 16);
    for (int64_t s = 16; s < 64; ++s) EXPECT_EQ(plan.src[static_cast<size_t>(64 * b + s)], -1);
  }
  // Tile (0, 0, 1): frame 0..3, rows 0..3, columns 4..7, column fastest.
  EXPECT_EQ(plan.src[64 + 0], 4);
  EXPECT_EQ(plan.src[64 + 3], 7);
  EXPECT_EQ(plan.src[64 + 4], 12 + 4);
  // Slot 16 opens the tile's second frame, one frame of 8 * 12 = 96 patches further on.
  EXPECT_EQ(plan.src[64 + 16], 96 + 4);
  // Tile (1, 1, 2): frame 4, rows 4..7, columns 8..11.
  EXPECT_EQ(plan.src[64 * 11], (4 * 8 + 4) * 12 + 8);
  // (32 + 7) * 12 + 11 = 479, the last row of the sequence.
  EXPECT_EQ(plan.src[64 * 11 + 15], (4 * 8 + 7) * 12 + 11);
  // Patch counts short of 4: a 6 x 6 frame grid of 3 x 3 patches in one tile of 9 members.
  auto edge = H3VSAPlan::videoTiles(10, 9, 1, 6, 6);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(std::vector<int32_t>(edge[0].begin(), edge[0].begin() + 10),
            (std::vector<int32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, -1}));
}

TEST(H3VSAPlan, PlainBlocksAndDensePlans) {
  auto text = H3VSAPlan::fromSegments({{0, 65, false}, {65, 65 + 32, true}}, 2, 8, 8, 97);
  expectWellFormed(text, 97);
  // 65 plain rows need two blocks, the second holding a single row, and the 32 video rows fit in
  // one tile.
  ASSERT_EQ(text.blocks(), 3);
  EXPECT_EQ(text.prefixBlocks, 2);
  EXPECT_EQ(text.blockLen[1], 1);
  EXPECT_EQ(text.src[64], 64);

  EXPECT_EQ(H3VSAPlan::dense(0).blocks(), 0);
  auto d = H3VSAPlan::dense(130);
  expectWellFormed(d, 130);
  EXPECT_EQ(d.blockLen, (std::vector<int32_t>{64, 64, 2}));
  // In a dense plan every block counts as prefix, so none is left to be selected by score.
  EXPECT_EQ(d.prefixBlocks, 3);
  EXPECT_FALSE(d.seg || d.visible || d.chunkRule || d.bands);
}

TEST(H3VSAPlan, ThePublishedClipHas611BlocksAfterAPrefixOf11) {
  H3Layout clip(256, 37, 44, 80, 207);
  ASSERT_EQ(clip.seqLen, 33230);
  auto plan = H3VSAPlan::fromLayout(clip);
  // 37 frames make 10 time tiles and 22 x 40 patches make 6 x 10 tiles, so the video takes 600
  // blocks. The 256 text rows fill 4 blocks and the remaining 33230 - 256 - 32560 = 414 rows fill
  // 7, which gives the prefix of 11.
  EXPECT_EQ(plan.blocks(), 611);
  EXPECT_EQ(plan.prefixBlocks, 11);
  expectWellFormed(plan, clip.seqLen);
}

TEST(H3VSAPlan, TilesRoundTripForEveryLayoutPlan) {
  std::vector<H3Layout> layouts = {
      H3Layout(10, 5, 8, 8, 13),
      H3Layout(70, 6, 10, 14, 9, {H3Layout::ImageReference{4, 4}, H3Layout::AudioReference{6}}),
      H3Layout(3, 2, 4, 4, 0)};
  for (const auto& l : layouts) {
    at::Tensor x = at::randn({l.seqLen, 2, 3});
    H3VSARoute route(std::vector<int32_t>(static_cast<size_t>(l.textLen), 0), {}, std::nullopt, false,
                     H3VSARoute::Chunk{0.1, 1, 4, 1});
    for (const auto& plan : {H3VSAPlan::fromLayout(l), H3VSAPlan::routed(l, route, false),
                             H3VSAPlan::routed(l, route, true), H3VSAPlan::dense(l.seqLen)}) {
      expectWellFormed(plan, l.seqLen);
      at::Tensor tiles = H3VSA::toTiles(x, plan);
      ASSERT_EQ(tiles.size(0), plan.paddedRows());
      // The round trip below cannot reveal stray values in empty slots, so they are tested for
      // zero here.
      for (int64_t i = 0; i < plan.paddedRows(); ++i) {
        if (plan.src[static_cast<size_t>(i)] < 0) {
          EXPECT_EQ(tiles[i].abs().sum().item<float>(), 0);
        }
      }
      EXPECT_TRUE(at::equal(H3VSA::fromTiles(tiles, plan), x));
    }
  }
}

TEST(H3VSAPlan, RoutedTextAndAudioCutWhereTheirRouteChanges) {
  H3Layout l(100, 8, 8, 8, 60);
  std::vector<int32_t> textSeg(100, 0);
  for (int i = 10; i < 30; ++i) textSeg[static_cast<size_t>(i)] = 1;
  for (int i = 30; i < 100; ++i) textSeg[static_cast<size_t>(i)] = 2;
  H3VSARoute route(textSeg, {{0.0, 0.2}, {0.2, 5.0}},
                   std::vector<H3VSARoute::Audience>{H3VSARoute::Audience::all, H3VSARoute::Audience::video});
  auto plan = H3VSAPlan::routed(l, route, false);
  expectWellFormed(plan, l.seqLen);
  const int64_t nb = plan.blocks();
  ASSERT_TRUE(plan.seg);
  // The first nb entries are query masks and the next nb are key routes; without a chunk rule
  // nothing follows them.
  ASSERT_EQ(static_cast<int64_t>(plan.seg->size()), 2 * nb);
  EXPECT_FALSE(plan.chunkRule || plan.visible || plan.bands);
  // Text: runs 0..9, 10..29, 30..93, 94..99, each with its own key route and single-bit mask.
  const std::vector<int32_t> textKeys = {0, 1, 2, 2}, textMasks = {0, 1, 2, 2};
  // Masks and keys share their numbers here but not their meaning: key 2 is a route number, while
  // mask 2 is bit 1, the bit that admits route 2.
  for (size_t b = 0; b < 4; ++b) {
    EXPECT_EQ((*plan.seg)[static_cast<size_t>(nb) + b], textKeys[b]) << b;
    EXPECT_EQ((*plan.seg)[b], textMasks[b]) << b;
  }
  EXPECT_EQ(plan.blockLen[0], 10);
  EXPECT_EQ(plan.blockLen[1], 20);
  // The run of route 2 has 70 rows, so the 64-slot limit cuts it into 64 and 6.
  EXPECT_EQ(plan.blockLen[2], 64);
  EXPECT_EQ(plan.blockLen[3], 6);
  // Audio blocks never mix span memberships, and split only where membership changes.
  auto audio = *l.segment(H3Layout::Kind::audio);
  // positions holds three values per row, of which the first is used. Measuring from the first
  // video row puts audio rows on the same time origin as the video.
  const double t0 = l.positions[static_cast<size_t>(3 * l.segment(H3Layout::Kind::video)->start)];
  auto maskOf = [&](int32_t row) { return route.mask((l.positions[static_cast<size_t>(3 * row)] - t0) / 40, H3VSARoute::Audience::audio); };
  int64_t audioBlocks = 0, runs = 0;
  // Text fills blocks 0 to 3, so audio runs from block 4 to the end of the prefix.
  for (int64_t b = 4; b < plan.prefixBlocks; ++b, ++audioBlocks) {
    const int32_t first = plan.src[static_cast<size_t>(64 * b)];
    EXPECT_EQ((*plan.seg)[static_cast<size_t>(b)], maskOf(first));
    for (int64_t s = 1; s < plan.blockLen[static_cast<size_t>(b)]; ++s)
      EXPECT_EQ(maskOf(plan.src[static_cast<size_t>(64 * b + s)]), maskOf(first));
  }
  // Derives the expected block count from the rows alone: a run of equal masks needs its length
  // over 64, rounded up, so 65 rows give (65 + 63) / 64 = 2 blocks.
  for (int64_t r = audio.start, len = 0; r < audio.stop; ++r) {
    ++len;
    if (r + 1 == audio.stop || maskOf(static_cast<int32_t>(r + 1)) != maskOf(static_cast<int32_t>(r))) {
      runs += (len + 63) / 64;
      len = 0;
    }
  }
  EXPECT_EQ(audioBlocks, runs);
  EXPECT_GT(runs, 1);
  // A video span never reaches audio rows: only span 0's bit appears on them.
  for (int64_t b = 4; b < plan.prefixBlocks; ++b) EXPECT_EQ((*plan.seg)[static_cast<size_t>(b)] & 2, 0);

  auto seesAll = H3VSAPlan::routed(l, H3VSARoute(textSeg, route.spans, std::nullopt, true), false);
  // -1 has every bit set, so this text block passes the mask test for any key route.
  EXPECT_EQ((*seesAll.seg)[1], -1);
  auto flat = H3VSAPlan::routed(l, route, true);
  EXPECT_EQ(flat.prefixBlocks, flat.blocks());
}

TEST(H3VSAPlan, ChunkedRoutesGiveVisibleCountsAndBandsOnlyForCleanRuns) {
  // 12 latent frames: three time tiles at about 0.16 s, 0.73 s and 1.33 s.
  H3Layout l(4, 12, 16, 16, 0);
  H3VSARoute route(std::vector<int32_t>(4, 0), {}, std::nullopt, false, H3VSARoute::Chunk{0.5, 0, 8, 1});
  auto plan = H3VSAPlan::routed(l, route, false);
  ASSERT_TRUE(plan.chunkRule && plan.visible && plan.bands);
  const int64_t nb = plan.blocks(), p = plan.prefixBlocks;
  // One text block, then four tiles of 4 x 4 patches for each of the three time tiles.
  ASSERT_EQ(nb, 1 + 3 * 4);
  // Chunk data adds two more sections of nb entries after the masks and key routes.
  ASSERT_EQ(static_cast<int64_t>(plan.seg->size()), 4 * nb);
  // The section at 2 * nb gives a video block's chunk. The tile times over 0.5 are about 0.32,
  // 1.46 and 2.66, hence chunks 0, 1 and 2 at the first block of each time tile.
  EXPECT_EQ((*plan.seg)[static_cast<size_t>(2 * nb + 1)], 0);
  EXPECT_EQ((*plan.seg)[static_cast<size_t>(2 * nb + 5)], 1);
  EXPECT_EQ((*plan.seg)[static_cast<size_t>(2 * nb + 9)], 2);
  ASSERT_EQ(plan.bands->size(), 3u);
  const auto& last = (*plan.bands)[2];
  EXPECT_EQ(last.rowStart, 9);
  // rowStop is exclusive: blocks 9 to 12 are the third time tile.
  EXPECT_EQ(last.rowStop, 13);
  // Radius 0 and anchor 1: the anchor chunk's tiles and its own.
  EXPECT_EQ(last.cols, (std::vector<int32_t>{1, 2, 3, 4, 9, 10, 11, 12}));
  // Prefix keys are not counted: four anchor tiles and four of its own make 8, while the text
  // block gets 13 - 1 = 12.
  EXPECT_EQ((*plan.visible)[9], 8);
  EXPECT_EQ((*plan.visible)[0], nb - p);  // a text block has no chunk and sees every key

  // A clock that folds the third tile back into chunk 0 interleaves the chunks: no bands.
  auto folded = route;
  folded.clock = H3VSARoute::Clock{1.0, -1.2};
  auto interleaved = H3VSAPlan::routed(l, folded, false);
  EXPECT_EQ((*interleaved.seg)[static_cast<size_t>(2 * nb + 9)], 0);
  EXPECT_TRUE(interleaved.visible);
  // A band is one unbroken range of rows, so a chunk that returns after another cannot form one;
  // visible counts do not depend on that order and remain.
  EXPECT_FALSE(interleaved.bands);
}

TEST(H3VSAPlan, InputsThatCannotMakeAPlanAreRefused) {
  // Five frames of 96 patches need 480 rows, not 479. The next segment stops before it starts, and
  // the last length is negative.
  EXPECT_THROW(H3VSAPlan::fromSegments({{0, 479, true}}, 5, 16, 24, 479), std::invalid_argument);
  EXPECT_THROW(H3VSAPlan::fromSegments({{10, 5, false}}, 1, 2, 2, 10), std::invalid_argument);
  EXPECT_THROW(H3VSAPlan::dense(-1), std::invalid_argument);
  H3Layout l(4, 2, 4, 4, 0);
  // The route needs one entry for each of the 4 text rows, and a negative entry is refused.
  EXPECT_THROW(H3VSAPlan::routed(l, H3VSARoute({0, 0, 0}, {}), false), std::invalid_argument);
  EXPECT_THROW(H3VSAPlan::routed(l, H3VSARoute({0, 0, -1, 0}, {}), false), std::invalid_argument);
  // fromTiles wants the 64 padded slots and toTiles the 10 real rows, so each gets a tensor that
  // is one row off.
  EXPECT_THROW(H3VSA::fromTiles(at::zeros({63}), H3VSAPlan::dense(10)), std::invalid_argument);
  EXPECT_THROW(H3VSA::toTiles(at::zeros({11}), H3VSAPlan::dense(10)), std::invalid_argument);
}

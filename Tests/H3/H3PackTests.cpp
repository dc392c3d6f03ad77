/*
 * Pins the row order of packed video and audio latents, with round trips back to the tensor, and
 * the time rules of a route: which chunk a moment falls in, which spans apply to a stream and what
 * a shift in time keeps. Expected values are written out by hand, so a changed order or span end
 * shows directly.
 */
#include <gtest/gtest.h>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3Pack.hpp"
#include "H3/H3VSARoute.hpp"

using h3::H3Pack;
using h3::H3VSARoute;

TEST(H3Pack, PatchRowsRunByFramePatchRowAndColumn) {
  at::Tensor v = fixtures::randomTensor({1, 24, 5, 32, 48});
  at::Tensor rows = H3Pack::patchify(v);
  ASSERT_EQ(rows.sizes(), (at::IntArrayRef{1920, 96}));
  // Row 1: frame 0, latent rows 0-1, latent columns 2-3; feature 4c + 2py + px.
  for (int64_t c : {0, 23})
    for (int64_t py : {0, 1})
      for (int64_t px : {0, 1})
        EXPECT_EQ(rows[1][4 * c + 2 * py + px].item<float>(), v[0][c][0][py][2 + px].item<float>());
  // Height and width are counted in patches here: 32 by 48 latents give 16 by 24, and 5 such
  // frames give the 1920 rows.
  EXPECT_TRUE(at::equal(H3Pack::unpatchify(rows, 5, 16, 24, 24), v));
  EXPECT_THROW(H3Pack::patchify(at::zeros({1, 2, 1, 3, 4})), std::invalid_argument);
}

TEST(H3Pack, AudioRowsAreChannelMajorAndUnpackBack) {
  at::Tensor a = fixtures::randomTensor({1, 32, 2, 100});
  at::Tensor rows = H3Pack::packAudio(a);
  ASSERT_EQ(rows.sizes(), (at::IntArrayRef{200, 32}));
  // Rows 0-99 are channel 0 over time and 100-199 channel 1, which is why 199 rows can't be
  // unpacked into 2 channels.
  EXPECT_TRUE(at::equal(rows.slice(0, 0, 100), a[0].select(1, 0).t()));
  EXPECT_TRUE(at::equal(H3Pack::unpackAudio(rows, 2), a));
  EXPECT_THROW(H3Pack::unpackAudio(rows.slice(0, 0, 199), 2), std::invalid_argument);
}

TEST(H3VSARoute, ChunksClampToTheClip) {
  H3VSARoute route({0, 1}, {{1, 3}}, std::nullopt, false, H3VSARoute::Chunk{2, 1, 5, 0});
  // The results follow floor(t / 2) held to 0-4: 9.5 gives 4, and 30 would give 15 but stays at 4.
  const std::pair<double, int64_t> cases[] = {{0, 0}, {1.99, 0}, {2, 1}, {9.5, 4}, {30, 4}, {-1, 0}};
  for (auto [t, chunk] : cases) EXPECT_EQ(route.chunkIndex(t), chunk) << t;
  EXPECT_THROW(H3VSARoute({}, {}).chunkIndex(1), std::logic_error);
}

TEST(H3VSARoute, MasksHonourSpanEndsAndAudiences) {
  using A = H3VSARoute::Audience;
  H3VSARoute route({}, {{1, 3}, {2, 5}, {0, 10}}, std::vector<A>{A::all, A::video, A::audio});
  // Bit i stands for span i. The third span covers this moment too, but it is for audio alone, so
  // its bit stays clear.
  EXPECT_EQ(route.mask(1, A::video), 0b001);
  EXPECT_EQ(route.mask(3, A::video), 0b010);  // end of span 0 is outside it
  EXPECT_EQ(route.mask(2.5, A::video), 0b011);
  EXPECT_EQ(route.mask(2.5, A::audio), 0b101);
  EXPECT_EQ(route.mask(0.5, A::video), 0);
  EXPECT_EQ(H3VSARoute({}, {{0, 1}}).audiences, std::vector<A>{A::all});
  EXPECT_THROW(H3VSARoute({}, std::vector<H3VSARoute::Span>(33)), std::invalid_argument);
  EXPECT_THROW(H3VSARoute({}, {{0, 1}}, std::vector<A>{}), std::invalid_argument);
  EXPECT_EQ(*H3VSARoute::audience("audio"), A::audio);
  EXPECT_FALSE(H3VSARoute::audience("both"));
}

TEST(H3VSARoute, ShiftingMovesSpansAndDropsChunks) {
  H3VSARoute route({0, 1, 2}, {{1, 3}, {5, 8}}, std::nullopt, true, H3VSARoute::Chunk{2, 1, 5, 1});
  route.clock = H3VSARoute::Clock{1, 2};
  H3VSARoute moved = route.shifted(2);
  // Both ends lose 2 with no clamp at zero, so a span may start before the clip.
  EXPECT_EQ(moved.spans[0].start, -1);
  EXPECT_EQ(moved.spans[0].end, 1);
  EXPECT_EQ(moved.spans[1].start, 3);
  EXPECT_EQ(moved.spans[1].end, 6);
  EXPECT_FALSE(moved.chunk);
  EXPECT_FALSE(moved.clock);
  EXPECT_TRUE(moved.textSeesAll);
  EXPECT_EQ(moved.textSeg, route.textSeg);
}

/*
 * Pins down how H3Layout arranges text, references, keyframes, audio and video in one token
 * sequence and which three coordinates each token gets. The tests build small layouts, look up
 * segments by kind and compare token counts and positions worked out by hand. The grid helpers for
 * rows, columns and frame times are checked separately, as are the refused shapes and the names of
 * the kinds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "H3/H3Layout.hpp"

using h3::H3Layout;
using Kind = H3Layout::Kind;

namespace {

// Positions lie flat, three values per token, so token 36 starts at index 108. The token must be
// below seqLen, as nothing here checks it.
std::array<double, 3> position(const H3Layout& l, int64_t token) {
  auto i = static_cast<size_t>(3 * token);
  return {l.positions[i], l.positions[i + 1], l.positions[i + 2]};
}

}  // namespace

TEST(H3Layout, PlainClipPutsTextAudioThenVideoOnOneOrigin) {
  H3Layout l(10, 5, 8, 8, 13);
  ASSERT_EQ(l.segments.size(), 3u);
  EXPECT_EQ(l.segments[0].kind, Kind::text);
  EXPECT_EQ(l.segments[0].stop, 10);
  EXPECT_EQ(l.segments[1].kind, Kind::audio);
  EXPECT_EQ(l.segments[1].start, 10);
  // 13 audio steps give 2 · 13 = 26 tokens; below, 5 frames of (8/2) · (8/2) cells give 80 video
  // tokens.
  EXPECT_EQ(l.segments[1].stop, 36);
  EXPECT_EQ(l.segments[2].kind, Kind::video);
  EXPECT_EQ(l.segments[2].start, 36);
  EXPECT_EQ(l.segments[2].stop, 116);
  EXPECT_EQ(l.seqLen, 116);
  EXPECT_EQ(l.positions.size(), 3u * 116);
  EXPECT_EQ(position(l, 36), (std::array<double, 3>{10, 0, 0}));
  EXPECT_EQ(position(l, 35), (std::array<double, 3>{22, 0, 24}));
  EXPECT_EQ(position(l, 9), (std::array<double, 3>{9, 0, 0}));
  EXPECT_FALSE(l.segment(Kind::condAudio));
  // Zero audio length still yields an audio segment, only an empty one, while a kind that was not
  // asked for yields none.
  EXPECT_EQ(H3Layout(4, 1, 4, 4, 0).segment(Kind::audio)->count(), 0);
}

TEST(H3Layout, AxesFollowTheFrameArea) {
  EXPECT_EQ(H3Layout::axis(8, 2, 8), (std::vector<double>{0, 8, 16, 24}));
  EXPECT_TRUE(H3Layout::axis(0, 2, 8).empty());
  auto [cells, columns] = H3Layout::frameGrid(16, 8);
  ASSERT_EQ(cells.size(), 32u);
  // s is the root of the area, so both axes share one step, 32 · 1.414 / 8 ≈ 5.657. The rows span
  // 45.25 centred on 16, hence the start at (32 − 45.25) / 2 ≈ −6.627.
  const double s = std::sqrt(128.0), step = 32 * (16 / s) / 8;
  EXPECT_NEAR(cells.front().first, -6.627, 1e-3);
  EXPECT_NEAR(cells.back().first, 32.97, 1e-2);
  EXPECT_NEAR(columns.front(), 4.686, 1e-3);
  EXPECT_NEAR(columns.back(), 21.657, 1e-3);
  EXPECT_NEAR(cells[4].first - cells[0].first, step, 1e-12);
  EXPECT_NEAR(columns[1] - columns[0], step, 1e-12);
}

TEST(H3Layout, VideoTimesRepeatTheFiveFramePattern) {
  auto times = H3Layout::videoTimeGrid(10, 0);
  // The pattern 0, 1, 5, 9, 13 starts again 17 frames later, and each frame lasts 5/3 time units.
  const double frames[] = {0, 1, 5, 9, 13, 17, 18, 22, 26, 30};
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(times[i], frames[i] * 5 / 3, 1e-9) << i;
}

TEST(H3Layout, ReferencesSitBetweenTextAndTheClip) {
  H3Layout l(3, 1, 4, 4, 2, {H3Layout::ImageReference{4, 4}, H3Layout::AudioReference{6}});
  auto image = l.segment(Kind::refImage), audio = l.segment(Kind::refAudio);
  ASSERT_TRUE(image && audio);
  EXPECT_EQ(image->count(), 4);
  EXPECT_EQ(position(l, image->start)[0], 3);
  EXPECT_EQ(audio->count(), 12);
  // The image takes one time unit, 3 to 4, and the audio reference six, so the clip starts at 10.
  EXPECT_EQ(position(l, audio->start)[0], 4);
  EXPECT_EQ(position(l, audio->start + 5)[0], 9);
  EXPECT_EQ(position(l, l.segment(Kind::video)->start)[0], 10);
  EXPECT_EQ(position(l, l.segment(Kind::audio)->start)[0], 10);
}

TEST(H3Layout, KeyframeStandsAtItsFrameTime) {
  H3Layout l(5, 2, 4, 4, 3, {}, {{16, 1, 0}, {0, 0, 2}});
  auto cond = l.segment(Kind::cond);
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->count(), 4);
  // Frame 16 lies 16 · 5/3 = 80/3 after the text's end at 5.
  EXPECT_NEAR(position(l, cond->start)[0], 5 + 80.0 / 3, 1e-9);
  auto condAudio = l.segment(Kind::condAudio);
  ASSERT_TRUE(condAudio);
  EXPECT_EQ(condAudio->count(), 4);
  EXPECT_EQ(position(l, condAudio->start + 1)[0], 6);
}

TEST(H3Layout, RefusesShapesThatWouldReadPastTheColumns) {
  // Columns come from halving the width, so 1 and 0 leave no column at all; 2 is the smallest
  // width accepted.
  EXPECT_THROW(H3Layout(4, 1, 4, 1, 2), std::invalid_argument);
  EXPECT_THROW(H3Layout(4, 1, 4, 0, 2), std::invalid_argument);
  EXPECT_THROW(H3Layout(-1, 1, 4, 4, 2), std::invalid_argument);
  EXPECT_THROW(H3Layout(4, 1, 4, 4, -2), std::invalid_argument);
  EXPECT_NO_THROW(H3Layout(4, 1, 4, 2, 2));
}

TEST(H3Layout, KindsRoundTripTheirNames) {
  for (const char* name : {"text", "cond", "cond_audio", "ref_img", "ref_audio", "audio", "video"})
    EXPECT_STREQ(H3Layout::rawValue(*H3Layout::kind(name)), name);
  // The enumerator is refImage, but its only accepted spelling is ref_img.
  EXPECT_FALSE(H3Layout::kind("refImage"));
}

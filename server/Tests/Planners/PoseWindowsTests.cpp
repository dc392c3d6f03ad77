/*
 * Checks how frames are grouped into windows, how poses weight those windows, and which pose is
 * nearest to each frame. Weights hold one entry per window start, and flag writes them as text
 * with three decimals.
 */
#include <gtest/gtest.h>

#include "ServerCore/PoseWindows.hpp"

using namespace server;

TEST(PoseWindows, LatentStartsRepeatOneThenFourFours) {
  EXPECT_EQ(PoseWindows::latentStarts(0), std::vector<int64_t>{});
  EXPECT_EQ(PoseWindows::latentStarts(-4), std::vector<int64_t>{});
  EXPECT_EQ(PoseWindows::latentStarts(1), (std::vector<int64_t>{0}));
  EXPECT_EQ(PoseWindows::latentStarts(5), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(PoseWindows::latentStarts(6), (std::vector<int64_t>{0, 1, 5}));
  // Windows of 1, 4, 4, 4 and 4 frames cover 17, then the pattern starts again at 17 and 18.
  EXPECT_EQ(PoseWindows::latentStarts(22), (std::vector<int64_t>{0, 1, 5, 9, 13, 17, 18}));
  // Seven full rounds give 35 starts, and the 5 frames left over add 2.
  EXPECT_EQ(PoseWindows::latentStarts(17 * 7 + 5).size(), 5u * 7 + 2);
}

TEST(PoseWindows, FlagKeepsEachWindowsLargestWeight) {
  struct Case {
    int64_t frames;
    std::vector<int64_t> poses;
    std::string flag;
  } cases[] = {
      {22, {0}, "1.000,1.000,0.667,0.333,0.000,0.000,0.000"},
      {22, {0, 20}, "1.000,1.000,0.667,0.333,0.667,1.000,1.000"},
      {22, {100}, "0.000,0.000,0.000,0.333,0.667,1.000,1.000"},
      {22, {-3}, "0.000,0.000,0.000,0.000,0.000,0.000,0.000"},
      {39, {17}, "0.000,0.000,0.333,0.667,1.000,1.000,1.000,0.667,0.333,0.000,0.000,0.000"},
      {0, {3}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PoseWindows::flag(PoseWindows::weights(c.frames, c.poses)), c.flag) << c.frames;
  }
  // The weights themselves are rounded, not just their text: this is exactly 0.667, not 2/3.
  EXPECT_EQ(PoseWindows::weights(22, {0})[2], 0.667);
}

TEST(PoseWindows, NearestPrefersTheEarlierPoseOnATie) {
  // The results are positions in the pose list, not frame numbers. Frame 2 is two away from both
  // poses and takes the first.
  EXPECT_EQ(PoseWindows::nearest(5, {0, 4}), (std::vector<int64_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(PoseWindows::nearest(0, {1}), std::vector<int64_t>{});
}

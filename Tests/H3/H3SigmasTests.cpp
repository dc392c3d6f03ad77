#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "H3/H3Image.hpp"
#include "H3/H3Sigmas.hpp"

using h3::H3Image;
using h3::H3Sigmas;

namespace {

// The tables print six digits, rounded or truncated.
void expectList(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1.5e-6) << "index " << i;
}

std::vector<float> bong(int steps, double pivot1 = 0.6, double pivot2 = 0.6) {
  return H3Sigmas::bongTangent(steps, 1, 0.5, 0, pivot1, pivot2, 0.2, 0.2);
}

}  // namespace

TEST(H3Sigmas, BongTangentRunsThroughTheMiddleAndHitsBothEnds) {
  expectList(bong(8), {1.0, 0.971344, 0.929423, 0.862888, 0.744300, 0.5, 0.213122, 0.069646, 0.0});
  const auto thirty = bong(30);
  ASSERT_EQ(thirty.size(), 31u);
  EXPECT_EQ(thirty[18], 0.5f);
  EXPECT_EQ(thirty.front(), 1.0f);
  EXPECT_EQ(thirty.back(), 0.0f);
  // k = 0: the second ramp alone, N = steps + 2 values; k = 1: nothing of the first ramp.
  const auto k0 = bong(8, 0, 0);
  ASSERT_EQ(k0.size(), 10u);
  EXPECT_EQ(k0.front(), 0.5f);
  const auto k1 = bong(8, 0.1, 0.1);
  ASSERT_EQ(k1.size(), 9u);
  EXPECT_EQ(k1.front(), 0.5f);
  EXPECT_EQ(k1.back(), 0.0f);
}

TEST(H3Sigmas, BuildersRefuseArgumentsOutsideTheirRange) {
  EXPECT_THROW(bong(8, 1.0, 1.0), std::invalid_argument);  // second ramp of one point
  EXPECT_THROW(bong(8, -0.5, -0.5), std::invalid_argument);
  EXPECT_THROW(H3Sigmas::bongTangent(8, NAN, 0.5, 0, 0.6, 0.6, 0.2, 0.2), std::invalid_argument);
  EXPECT_THROW(H3Sigmas::simple(-1, 3), std::invalid_argument);
  EXPECT_THROW(H3Sigmas::piFlow(0, 3, 0, std::nullopt, 0.6), std::invalid_argument);
  EXPECT_THROW(H3Image::simpleSigmas({1}, 2), std::invalid_argument);
  EXPECT_THROW(H3Image::simpleSigmas({1, 0}, -1), std::invalid_argument);
}

TEST(H3Sigmas, SimpleAndPiFlowTables) {
  expectList(H3Sigmas::simple(8, 3), {1, 0.954545, 0.9, 0.833333, 0.75, 0.642857, 0.5, 0.3, 0});
  EXPECT_EQ(H3Sigmas::simple(0, 3), std::vector<float>{0.0f});
  expectList(H3Sigmas::piFlow(4, 3, 0, std::nullopt, 0.6), {0.986301, 0.871508, 0.690647, 0.363636, 0});
  // Raw starts 0.93 for one or two steps, 0.96 from three; shift 1 shows the raw times.
  EXPECT_EQ(H3Sigmas::piFlow(2, 1, 0, std::nullopt, 0.6).front(), 0.93f);
  EXPECT_EQ(H3Sigmas::piFlow(1, 1, 0, std::nullopt, 0.6), (std::vector<float>{0.93f, 0}));
  EXPECT_EQ(H3Sigmas::piFlow(3, 1, 0, std::nullopt, 0.6).front(), 0.96f);
  // Raw times at or past the ends map to exactly 1 and 0 whatever the shift.
  EXPECT_EQ(H3Sigmas::piFlow(2, 7, 0, 1.5, 0.6).front(), 1.0f);
  EXPECT_EQ(H3Sigmas::piFlow(3, 7, -2, -0.5, 0.6), (std::vector<float>{0, 0, 0, 0}));
}

TEST(H3Sigmas, ImageSigmasReadTheGridFromTheTop) {
  expectList(H3Image::simpleSigmas({1, 0.5, 0}, 2), {1, 0.5, 0});
  expectList(H3Image::simpleSigmas({1, 0.5, 0}, 4), {1, 0.75, 0.5, 0.25, 0});
  EXPECT_EQ(H3Image::simpleSigmas({0.9, 0.2}, 3).front(), 0.9f);
  const std::vector<float> pH3{1.0f, 0.984753f, 0.967905f, 0.951688f, 0.925372f, 0.881923f, 0.810083f, 0.528718f, 0.0f};
  EXPECT_EQ(H3Image::pH3Sigmas(), pH3);
}

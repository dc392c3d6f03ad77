/*
 * Checks the split of a pixel extent into overlapping tiles, the linear blend that joins
 * neighbouring tiles, and the WAV writer. The tiling tests compare against a fixed table and
 * hand-worked weights. The WAV tests read the produced bytes back at fixed offsets through two
 * little-endian helpers, so the 44-byte header layout is pinned along with the sample values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Fixtures/Model/ScratchDir.hpp"
#include "H3/H3VAETiling.hpp"
#include "H3/WAV.hpp"

namespace {

using h3::H3VAETiling;

TEST(H3VAETiling, SplitsGiveTheTableOfStartsAndOverlaps) {
  struct Case {
    int64_t extent;
    std::vector<int64_t> starts, overlaps;
  };
  // Each overlap is the previous start plus 256 less the next start: for 720, 0 + 256 - 144 = 112
  // and 144 + 256 - 304 = 96, and the last tile ends at 464 + 256 = 720.
  const Case cases[] = {
      {256, {0}, {}},
      {480, {0, 112, 224}, {144, 144}},
      {512, {0, 128, 256}, {128, 128}},
      {720, {0, 144, 304, 464}, {112, 96, 96}},
      {1024, {0, 192, 384, 576, 768}, {64, 64, 64, 64}},
      {1280, {0, 160, 320, 496, 672, 848, 1024}, {96, 96, 80, 80, 80, 80}},
      {257, {0, 16}, {240}},  // the remainder is not absorbed: the last tile reaches 272
      {272, {0, 16}, {240}},
  };
  for (const auto& c : cases) {
    const auto s = H3VAETiling{}.split(c.extent);
    EXPECT_EQ(s.starts, c.starts) << c.extent;
    EXPECT_EQ(s.overlaps, c.overlaps) << c.extent;
    EXPECT_EQ(s.lens, std::vector<int64_t>(c.starts.size(), 256)) << c.extent;
  }
  // An extent shorter than a tile gives one tile of its own length, not of 256.
  EXPECT_EQ(H3VAETiling{}.split(100).lens, std::vector<int64_t>{100});
}

TEST(H3VAETiling, BlendRampsOverTheEffectiveOverlap) {
  auto a = at::full({1, 4}, 3.0f), b = at::full({1, 5}, 6.0f);
  auto r = H3VAETiling::blend(a, b, 3, 1);
  ASSERT_EQ(r.size(1), 5);
  // b weights 0, 1/3, 2/3; a weights 1, 2/3, 1/3; then the rest of b.
  const float want[] = {3.0f, 4.0f, 5.0f, 6.0f, 6.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(r[0][i].item<float>(), want[i], 1e-6) << i;

  // An overlap past either piece uses the smaller size; b within the overlap returns only the
  // blended part.
  auto small = at::arange(2, at::kFloat).reshape({1, 2}) + 10;
  // The overlap becomes min(9, 4, 2) = 2, so b weighs 0 and then 1/2: 3, then 1.5 + 5.5 = 7.
  auto r2 = H3VAETiling::blend(a, small, 9, 1);
  ASSERT_EQ(r2.size(1), 2);
  EXPECT_FLOAT_EQ(r2[0][0].item<float>(), 3.0f);
  EXPECT_FLOAT_EQ(r2[0][1].item<float>(), 3.0f * 0.5f + 11.0f * 0.5f);
  EXPECT_TRUE(H3VAETiling::blend(a, b, 0, 1).equal(b));
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Takes the highest byte first; the cast to uint8_t stops a negative char from sign-extending
  // over the other bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
int16_t s16(const std::string& s, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

TEST(WAV, StereoHeaderAndInterleavedRoundedSamples) {
  fixtures::ScratchDir dir;
  auto samples = at::tensor({1.7f, -1.0f, 0.5f, 0.0f, -3.0f, 0.25f}).reshape({2, 3});
  h3::WAV::write(samples, 32000, dir / "a.wav");
  const auto s = readAll(dir / "a.wav");
  // 44 header bytes plus 3 frames of 2 channels at 2 bytes each. The check is fatal because the
  // reads below index up to byte 55.
  ASSERT_EQ(s.size(), 56u);
  EXPECT_EQ(s.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 56 - 8 = 48.
  EXPECT_EQ(u32(s, 4), 48u);
  EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(s, 16), 16u);
  EXPECT_EQ(s16(s, 20), 1);
  EXPECT_EQ(s16(s, 22), 2);
  EXPECT_EQ(u32(s, 24), 32000u);
  EXPECT_EQ(u32(s, 28), 128000u);
  EXPECT_EQ(s16(s, 32), 4);
  EXPECT_EQ(s16(s, 34), 16);
  EXPECT_EQ(s.substr(36, 4), "data");
  EXPECT_EQ(u32(s, 40), 12u);
  // frame 0: (1.7, 0.0), frame 1: (-1.0, -3.0), frame 2: (0.5, 0.25)
  const int16_t want[] = {32767, 0, -32767, -32767, 16384, 8192};
  // Samples are clamped to [-1, 1] and scaled by 32767, so -3.0 gives -32767 rather than -32768,
  // and 0.5 gives 16383.5, rounded to 16384.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s16(s, 44 + 2 * i), want[i]) << i;
}

TEST(WAV, MonoIsNotInterleavedAndLimitsAreRefused) {
  const auto s = h3::WAV::bytes(at::tensor({0.5f, -0.5f}).reshape({1, 2}), 32000);
  ASSERT_EQ(s.size(), 48u);
  EXPECT_EQ(s16(s, 22), 1);
  EXPECT_EQ(s16(s, 32), 2);
  EXPECT_EQ(s16(s, 44), 16384);
  EXPECT_EQ(s16(s, 46), -16384);
  // 2^32 does not fit a 32-bit rate field. 2^31 does, but its mono byte rate of 2 * 2^31 does not.
  EXPECT_THROW(h3::WAV::bytes(at::zeros({1, 2}), int64_t(1) << 32), std::invalid_argument);
  EXPECT_THROW(h3::WAV::bytes(at::zeros({1, 2}), int64_t(1) << 31), std::invalid_argument);
  EXPECT_THROW(h3::WAV::bytes(at::zeros({2}), 32000), std::invalid_argument);
  fixtures::ScratchDir dir;
  EXPECT_ANY_THROW(h3::WAV::write(at::zeros({1, 2}), 32000, dir / "missing" / "a.wav"));
}

}  // namespace

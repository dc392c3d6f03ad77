// How edit pictures are sized: near one megapixel in their own shape, or the first cropped to
// the requested size, every side snapped to the 32-pixel grid.
#include "velmora/QwenImage/QwenImageEditInputs.hpp"

#include <gtest/gtest.h>

namespace {

using core::RGBImage;
using velmora::QwenImageEditInputs::centerCrop;
using velmora::QwenImageEditInputs::resize;

RGBImage picture(int64_t width, int64_t height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7 + i / 997) % 251);
  return RGBImage(width, height, std::move(pixels));
}

TEST(QwenImageEditInputs, SizesFollowTheTable) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> in;
    int64_t width, height;
    std::vector<std::pair<int64_t, int64_t>> out;
  };
  const std::vector<Case> cases{
      {{{3000, 2000}}, 0, 0, {{1248, 832}}},                      // keep shape at about 1 MP
      {{{3000, 2000}}, 1024, 1024, {{1024, 1024}}},               // crop to the requested size
      {{{3000, 2000}}, 1040, 1040, {{1024, 1024}}},               // 32.5 snaps to 32
      {{{3000, 2000}}, 1072, 1072, {{1088, 1088}}},               // 33.5 snaps to 34
      {{{3000, 2000}}, 512, 1024, {{512, 1024}}},                 // only --width given
      {{{800, 600}, {4000, 1000}}, 1024, 1024, {{1024, 1024}, {2048, 512}}},
      {{{800, 600}, {40000, 4}}, 256, 256, {{256, 256}, {102400, 32}}},  // a side rounding to 0 gets 32
      {{{4000, 1000}, {1000, 1000}}, 0, 0, {{2048, 512}, {1024, 1024}}},
  };
  for (const auto& c : cases) {
    std::vector<RGBImage> images;
    for (const auto& [w, h] : c.in) images.push_back(picture(w, h));
    const auto sized = resize(images, c.width, c.height);
    ASSERT_EQ(sized.size(), c.out.size());
    for (size_t i = 0; i < sized.size(); ++i) {
      EXPECT_EQ(std::make_pair(sized[i].width, sized[i].height), c.out[i])
          << c.in[i].first << "x" << c.in[i].second << " for " << c.width << "x" << c.height;
    }
  }
  EXPECT_TRUE(resize({}, 0, 0).empty());
}

TEST(QwenImageEditInputs, APictureAlreadyOnSizeIsUsedUnchanged) {
  const RGBImage square = picture(1024, 1024);
  EXPECT_EQ(resize({square}, 0, 0).front().pixels, square.pixels);
  // A second picture of exactly one megapixel keeps its bytes too.
  EXPECT_EQ(resize({picture(600, 600), square}, 512, 512)[1].pixels, square.pixels);
}

TEST(QwenImageEditInputs, CenterCropKeepsTheMiddleOfTheLongSide) {
  const RGBImage wide = picture(3000, 2000);
  const RGBImage crop = centerCrop(wide, 1024, 1024);
  ASSERT_EQ(crop.width, 2000);
  ASSERT_EQ(crop.height, 2000);
  EXPECT_EQ(crop.pixels, wide.cropped(500, 0, 2000, 2000).pixels);
  const RGBImage tall = centerCrop(picture(1000, 3000), 2, 1);
  EXPECT_EQ(std::make_pair(tall.width, tall.height), std::make_pair(int64_t{1000}, int64_t{500}));
  EXPECT_EQ(tall.pixels, picture(1000, 3000).cropped(0, 1250, 1000, 500).pixels);
  EXPECT_EQ(centerCrop(wide, 3, 2).pixels, wide.pixels);
}

}  // namespace

/*
 * Checks the arithmetic that prepares images, prompts and reference frames for the model, mostly
 * against small results that can be worked out by hand. Sizes are scaled first and then rounded to
 * multiples of 32, and the expected pairs pin both steps. The frame tests instead rebuild the
 * result from basic image operations on a synthetic gradient and compare pixels. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "H3/H3Image.hpp"
#include "H3/H3References.hpp"
#include "VelmoraCore/RGBImage.hpp"

using h3::H3Image;
using h3::H3References;
using Sizing = h3::H3References::Sizing;

namespace {

// Values step by 7 across, 13 down and 50 per channel, modulo 256, so a shifted crop or swapped
// axes change the bytes. Pixel (1, 0) holds 7, 57, 107.
core::RGBImage gradient(int64_t w, int64_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 3));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px[static_cast<size_t>((y * w + x) * 3 + c)] = static_cast<uint8_t>((x * 7 + y * 13 + c * 50) % 256);
  return core::RGBImage(w, h, std::move(px));
}

}  // namespace

TEST(H3ImageMode, SizeRules) {
  using S = H3Image::Size;
  // The short edge scales by 1024 / 1080, the long one to 1820.4, which is 56.9 units of 32 and
  // rounds to 57 × 32 = 1824. In the next case 1080 stays at scale 1 and only rounds, 33.75 units
  // to 34.
  EXPECT_EQ(H3Image::sizeShortEdge(1920, 1080, 1024, 1024), (S{1824, 1024}));
  EXPECT_EQ(H3Image::sizeShortEdge(1920, 1080, 1024, 2048), (S{1920, 1088}));
  EXPECT_EQ(H3Image::sizeWithinArea(640, 480, 1000000), (S{640, 480}));
  // The scale is sqrt(1000000 / 12000000) = 0.2887, giving 1154.7 × 866.0 and, rounded, 36 and 27
  // units. The smaller image above already fits and is not enlarged.
  EXPECT_EQ(H3Image::sizeWithinArea(4000, 3000, 1000000), (S{1152, 864}));
  // A megapixel counts as 1024 × 1024 here, so 4 of them make 2048 × 2048, and this rule does
  // enlarge.
  EXPECT_EQ(H3Image::sizeTotalPixels(1000, 1000, 4, 32), (S{2048, 2048}));
  // Sides whose rint is 0 become 32 in the first two rules, and stay 0 in the third.
  EXPECT_EQ(H3Image::sizeWithinArea(4000, 10, 1000), (S{640, 32}));
  EXPECT_EQ(H3Image::sizeTotalPixels(100000, 1, 0.001, 32).h, 0);
  EXPECT_THROW(H3Image::sizeShortEdge(0, 10, 1024, 1024), std::invalid_argument);
}

TEST(H3ImageMode, AreaResizeUsesOverlappingBoxes) {
  const at::Tensor img = at::arange(16, at::kFloat).view({4, 4, 1});
  // Each output is the mean of a 2 × 2 block, the first (0 + 1 + 4 + 5) / 4 = 2.5. Width comes
  // before height in the arguments, though the array is height first.
  const at::Tensor half = H3Image::resizedArea(img, 2, 2);
  EXPECT_TRUE(at::equal(half.view({4}), at::tensor({2.5f, 4.5f, 10.5f, 12.5f})));
  // 3 columns to 2: boxes [0, 2) and [1, 3), the middle column counts in both.
  const at::Tensor row = at::tensor({1.0f, 3.0f, 8.0f}).view({1, 3, 1});
  EXPECT_TRUE(at::equal(H3Image::resizedArea(row, 2, 1).view({2}), at::tensor({2.0f, 5.5f})));
  // Unchanged size: the very array, no conversion.
  const at::Tensor bytes = at::ones({2, 3, 3}, at::kByte);
  EXPECT_TRUE(H3Image::resizedArea(bytes, 3, 2).is_same(bytes));
  EXPECT_THROW(H3Image::resizedArea(at::ones({4, 4}), 2, 2), std::invalid_argument);
}

TEST(H3ImageMode, PH3PromptForm) {
  EXPECT_EQ(H3Image::pH3Prompt("  Edit <Picture 2> to blue \n", true), "Edit <Picture 2> to blue");
  EXPECT_EQ(H3Image::pH3Prompt("\nsubject_definitions: a cat ", true), "subject_definitions: a cat");
  // Without a picture reference at the start the prefix is added to the untrimmed text. Trimming
  // applies only to prompts that already have an accepted form, and a false flag returns the text
  // as it is.
  EXPECT_EQ(H3Image::pH3Prompt("make it red", true), "Edit <Picture 1>. make it red");
  EXPECT_EQ(H3Image::pH3Prompt(" make it red ", false), " make it red ");
  EXPECT_EQ(H3Image::pH3Prompt("say Edit <Picture 1>", true), "Edit <Picture 1>. say Edit <Picture 1>");
  // A reference without a digit does not count as one.
  EXPECT_EQ(H3Image::pH3Prompt("Edit <Picture >", true), "Edit <Picture 1>. Edit <Picture >");
  EXPECT_EQ(H3Image::pH3Prompt("   ", true), "Edit <Picture 1>.    ");
  EXPECT_EQ(H3Image::pH3Prompt(std::string(100000, ' ') + "Edit <Picture 12>!", true), "Edit <Picture 12>!");
}

TEST(H3References, SizesShrinkToMultiplesOf32AndNeverEnlarge) {
  using S = H3References::Size;
  // Matching the area of 1280 × 704 scales by 0.274 to 1096 × 822, or 34 and 26 units.
  EXPECT_EQ(H3References::size(4000, 3000, 1280, 704, Sizing::match), (S{1088, 832}));
  EXPECT_EQ(H3References::size(4000, 3000, 1280, 704, Sizing::max), (S{2720, 2048}));
  // The scale stays 1, but rounding can still raise a side: 15.625 units become 16. The tie at
  // 12.5 goes to the even 12, giving 384.
  EXPECT_EQ(H3References::size(500, 400, 1280, 704, Sizing::max), (S{512, 384}));
  EXPECT_EQ(H3References::size(20, 20, 1280, 704, Sizing::match), (S{32, 32}));
  EXPECT_EQ(H3References::size(20, 20, 1280, 704, Sizing::max), (S{32, 32}));
  EXPECT_EQ(H3References::sizing("max"), Sizing::max);
  EXPECT_FALSE(H3References::sizing("Max"));
}

TEST(H3References, CanvasCoverCropsTheWiderSide) {
  const core::RGBImage wide = gradient(1920, 1080);
  // The crop is centred, (1920 - 1080) / 2 = 420, and comes before the resize; the round trip
  // precedes both.
  const core::RGBImage cropped = wide.comfyRoundTripped().cropped(420, 0, 1080, 1080).resizedLanczos(1024, 1024);
  const core::RGBImage covered = H3References::canvasFrame(wide, 1024, 1024, true);
  EXPECT_EQ(covered.pixels, cropped.pixels);
  const core::RGBImage stretched = H3References::canvasFrame(wide, 1024, 1024, false);
  EXPECT_EQ(stretched.pixels, wide.comfyRoundTripped().resizedLanczos(1024, 1024).pixels);
}

TEST(H3References, PoseFrameRepeatsTheEdgeRowsInItsMargins) {
  const core::RGBImage pose = gradient(100, 50);
  const at::Tensor frame = H3References::poseFrame(pose, 200, 200);
  ASSERT_EQ(frame.sizes(), (std::vector<int64_t>{200, 200, 3}));
  const at::Tensor src = pose.floatArray();
  // Inner 200 × 100 from row 50; the 50 rows above and below repeat the first and last inner row.
  for (int64_t y : {0, 25, 49}) EXPECT_TRUE(at::equal(frame[y], frame[50])) << y;
  for (int64_t y : {150, 175, 199}) EXPECT_TRUE(at::equal(frame[y], frame[149])) << y;
  // Guards the loops above, which a frame of one constant row would also pass.
  EXPECT_FALSE(at::equal(frame[50], frame[149]));
  // Scale 2: output column 1 samples source x = 0.25 between columns 0 and 1.
  const at::Tensor want = src[0][0] * 0.75f + src[0][1] * 0.25f;
  // The position is (1 + 0.5) / 2 - 0.5 = 0.25. The first inner row maps to y = -0.25, which
  // clamps to source row 0, so only columns blend.
  EXPECT_TRUE(at::allclose(frame[50][1], want, 1e-6, 1e-6));
}

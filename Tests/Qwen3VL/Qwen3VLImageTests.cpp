#include "Qwen3VL/Qwen3VLImage.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "VelmoraCore/RGBImage.hpp"

namespace {

using qwen3vl::Qwen3VLImage;

TEST(Qwen3VLImage, TargetSizeRoundsToThe32GridWithinThePixelBudget) {
  struct Case {
    int64_t height, width, wantHeight, wantWidth;
  };
  const std::vector<Case> cases = {
      {1024, 1024, 1024, 1024},    // already on the grid
      {48, 80, 64, 64},            // 1.5 and 2.5 round half to even
      {80, 48, 64, 64},
      {1080, 1920, 1088, 1920},
      {20, 20, 64, 64},            // 32 × 32 is below 3136 pixels: scaled up by 2.8
      {1, 1, 64, 64},
      {37, 3, 224, 32},
      {10, 5000, 32, 1280},        // rounds to 0 × 4992, grows
      {4000, 4000, 3584, 3584},    // above 12845056 pixels: scaled down
      {3000, 5000, 2752, 4608},
      {20, 1000000, 32, 801376},   // shrinking keeps at least 32 pixels a side
  };
  for (const Case& c : cases) {
    const auto got = Qwen3VLImage::targetSize(c.height, c.width);
    EXPECT_EQ(got, (Qwen3VLImage::Size{c.wantHeight, c.wantWidth}))
        << c.height << " × " << c.width << " gave " << got.height << " × " << got.width;
  }
}

TEST(Qwen3VLImage, EmptyImageHasNoTargetSize) {
  EXPECT_THROW(Qwen3VLImage::targetSize(0, 64), std::invalid_argument);
  EXPECT_THROW(Qwen3VLImage::targetSize(64, 0), std::invalid_argument);
  EXPECT_THROW(Qwen3VLImage::preprocess(at::zeros({0, 5, 3})), std::invalid_argument);
}

TEST(Qwen3VLImage, PatchRowsComeInTwoByTwoWindowsWithChannelMajorValues) {
  // 64 × 96 is on the grid: no resampling, so every value is a normalised input byte.
  const int64_t height = 64, width = 96;
  std::vector<uint8_t> bytes(height * width * 3);
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x)
      for (int64_t c = 0; c < 3; ++c) bytes[(y * width + x) * 3 + c] = (y * 7 + x * 3 + c * 50) % 256;
  const core::RGBImage image(width, height, bytes);
  const auto [patches, grid] = Qwen3VLImage::preprocess(image.floatArray());
  EXPECT_EQ(grid, (qwen3vl::Grid{1, 4, 6}));
  ASSERT_EQ(patches.sizes(), (at::IntArrayRef{24, 1536}));
  ASSERT_EQ(patches.scalar_type(), at::kFloat);
  const at::Tensor p = patches.contiguous();
  const float* v = p.data_ptr<float>();
  const int64_t windowsPerRow = width / 32;
  int64_t wrong = 0;
  for (int64_t row = 0; row < 24; ++row) {
    const int64_t window = row / 4, inWindow = row % 4;
    const int64_t top = (window / windowsPerRow * 2 + inWindow / 2) * 16;
    const int64_t left = (window % windowsPerRow * 2 + inWindow % 2) * 16;
    for (int64_t c = 0; c < 3; ++c)
      for (int64_t frame = 0; frame < 2; ++frame)
        for (int64_t y = 0; y < 16; ++y)
          for (int64_t x = 0; x < 16; ++x) {
            const float byte = bytes[((top + y) * width + left + x) * 3 + c];
            const float want = (byte / 255.0f - 0.5f) / 0.5f;
            wrong += v[row * 1536 + ((c * 2 + frame) * 16 + y) * 16 + x] != want;
          }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Qwen3VLImage, BilinearIsHalfPixelTwoTapWithClampedEdgesAndNoAntiAlias) {
  // Rows 2 -> 4 (upscale), columns 4 -> 2 (downscale: plain average of two taps).
  const at::Tensor image = at::tensor({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}).view({1, 2, 4});
  const at::Tensor got = Qwen3VLImage::bilinear(image, 4, 2);
  // Row weights: s = 0.5 (i + 0.5) - 0.5 = 0 (clamped), 0.25, 0.75, 1.25 (hi clamped to row 1).
  // Column taps: s = 0.5 and 2.5, halfway between columns 0, 1 and 2, 3.
  const at::Tensor want =
      at::tensor({0.5f, 2.5f, 1.5f, 3.5f, 3.5f, 5.5f, 4.5f, 6.5f}).view({1, 4, 2});
  EXPECT_TRUE(at::allclose(got, want, 0, 1e-6)) << got;
}

TEST(Qwen3VLImage, PreprocessingCutsTheTargetSizeIntoPatchesOfAnyFloatImage) {
  struct Case {
    int64_t height, width;
    at::ScalarType dtype;
    qwen3vl::Grid grid;
    bool firstPixelKept;  // no axis shrinks: the first output tap is clamped to pixel 0
  };
  const std::vector<Case> cases = {
      {1024, 1024, at::kFloat, {1, 64, 64}, true},  // kept: 4096 patch rows, 1024 image tokens
      {48, 80, at::kBFloat16, {1, 4, 4}, false},    // rows up, columns down
      {20, 20, at::kHalf, {1, 4, 4}, true},         // upscaled
  };
  for (const Case& c : cases) {
    const at::Tensor image = at::rand({c.height, c.width, 3}).to(c.dtype);
    const auto [patches, grid] = Qwen3VLImage::preprocess(image);
    EXPECT_EQ(grid, c.grid) << c.height << " × " << c.width;
    EXPECT_EQ(patches.sizes(), (at::IntArrayRef{c.grid.patches(), 1536}));
    EXPECT_EQ(patches.scalar_type(), at::kFloat);
    // Two-tap weights sum to one: values stay within the input's range.
    EXPECT_GE(patches.min().item<float>(), -1.0f);
    EXPECT_LE(patches.max().item<float>(), 1.0f);
    if (c.firstPixelKept) {
      const float first = (image[0][0][0].item<float>() - 0.5f) / 0.5f;
      EXPECT_FLOAT_EQ(patches[0][0].item<float>(), first) << c.height << " × " << c.width;
    }
  }
}

}  // namespace

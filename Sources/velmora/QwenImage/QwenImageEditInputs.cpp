/*
 * Works out target sizes for edit pictures and resamples the pictures to them. A width below 1
 * selects the keep-shape mode; otherwise the first picture goes through centerCrop and the rest
 * are scaled by area. Both modes end on the 32-pixel grid.
 */
#include "velmora/QwenImage/QwenImageEditInputs.hpp"

#include <cmath>

namespace velmora::QwenImageEditInputs {
namespace {

// Nearest integer, halves to even.
int64_t roundEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

// A side of the 32-pixel grid; an elongated picture's short side never rounds away to nothing.
int64_t onGrid(double side) { return std::max<int64_t>(32, roundEven(side / 32.0) * 32); }

core::RGBImage resized(const core::RGBImage& image, int64_t width, int64_t height) {
  // A picture already at the target size skips the round trip as well as the resampling.
  if (image.width == width && image.height == height) return image;
  return image.comfyRoundTripped().resizedLanczos(width, height);
}

}  // namespace

core::RGBImage centerCrop(const core::RGBImage& image, int64_t width, int64_t height) {
  const double d = static_cast<double>(width) / static_cast<double>(height);
  const double g = static_cast<double>(image.width) / static_cast<double>(image.height);
  int64_t x = 0, y = 0;
  if (d < g) {
    // A 1920x1080 picture with a square target has d / g = 0.5625, so x is 420 and 1080 columns
    // remain.
    x = roundEven((static_cast<double>(image.width) - (d / g) * static_cast<double>(image.width)) * 0.5);
  } else if (d > g) {
    y = roundEven((static_cast<double>(image.height) - (g / d) * static_cast<double>(image.height)) * 0.5);
  }
  return image.cropped(x, y, image.width - 2 * x, image.height - 2 * y);
}

std::vector<core::RGBImage> resize(const std::vector<core::RGBImage>& images, int64_t width,
                                   int64_t height) {
  std::vector<core::RGBImage> out;
  if (images.empty()) return out;
  if (width < 1) {
    for (const auto& image : images) {
      const double r = static_cast<double>(image.width) / static_cast<double>(image.height);
      // Width over height is r and their product kPixels: 1920x1080 gives about 1365.3 by 768,
      // snapped to 1376x768.
      out.push_back(resized(image, onGrid(std::sqrt(r * kPixels)), onGrid(std::sqrt(kPixels / r))));
    }
    return out;
  }
  out.push_back(centerCrop(images.front().comfyRoundTripped(), width, height).resizedLanczos(width, height));
  for (size_t i = 1; i < images.size(); ++i) {
    const auto& image = images[i];
    const double s = std::sqrt(kPixels / static_cast<double>(image.width * image.height));
    out.push_back(image.comfyRoundTripped().resizedLanczos(onGrid(s * static_cast<double>(image.width)),
                                                           onGrid(s * static_cast<double>(image.height))));
  }
  // The first picture still has the requested size here, so a width of 1000 becomes 992. The
  // others are on the grid already and pass through unchanged.
  for (auto& image : out) image = resized(image, onGrid(static_cast<double>(image.width)),
                                          onGrid(static_cast<double>(image.height)));
  return out;
}

}  // namespace velmora::QwenImageEditInputs

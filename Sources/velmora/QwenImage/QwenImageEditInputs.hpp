#pragma once
// How Qwen-Image edit pictures are sized: each kept near one megapixel in its own shape, or the
// first cropped and resized to the requested size and the others near one megapixel; every side
// snapped to a multiple of 32.
#include <cstdint>
#include <vector>

#include "VelmoraCore/RGBImage.hpp"

namespace velmora::QwenImageEditInputs {

inline constexpr double kPixels = 1048576.0;

// Keep-shape mode when width < 1, else crop mode to width x height; the first image first.
std::vector<core::RGBImage> resize(const std::vector<core::RGBImage>& images, int64_t width,
                                   int64_t height);
// The largest centred crop with the target's aspect ratio.
core::RGBImage centerCrop(const core::RGBImage& image, int64_t width, int64_t height);

}  // namespace velmora::QwenImageEditInputs

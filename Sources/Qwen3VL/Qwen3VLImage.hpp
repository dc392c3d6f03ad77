#pragma once
// Turns one RGB image into the vision tower's input: resized to a 32-pixel grid within a pixel
// budget, normalised, and cut into flattened 16 × 16 patches ordered in 2 × 2 merge windows.
#include <ATen/ATen.h>

#include <cstdint>

#include "Qwen3VL/Qwen3VLGrid.hpp"

namespace qwen3vl {

struct Qwen3VLImage {
  static constexpr int64_t patchSize = 16;
  static constexpr int64_t mergeSize = 2;
  static constexpr int64_t temporalPatch = 2;
  static constexpr int64_t factor = patchSize * mergeSize;
  static constexpr double minPixels = 3136;
  static constexpr double maxPixels = 12845056;
  // Values per patch row: channels × frames × patchSize².
  static constexpr int64_t patchValues = 3 * temporalPatch * patchSize * patchSize;

  struct Size {
    int64_t height = 0;
    int64_t width = 0;
    bool operator==(const Size&) const = default;
  };

  struct Preprocessed {
    at::Tensor patches;  // float32 [gh × gw, 1536]
    Grid grid;           // (1, gh, gw)
  };

  // The resize target, two multiples of 32; throws std::invalid_argument for an empty image.
  static Size targetSize(int64_t height, int64_t width);
  // image: [height, width, 3], values 0...1, any float dtype.
  static Preprocessed preprocess(const at::Tensor& image);
  // Half-pixel-centred two-tap resize of [channels, height, width], rows first, float32.
  static at::Tensor bilinear(const at::Tensor& image, int64_t height, int64_t width);
};

}  // namespace qwen3vl

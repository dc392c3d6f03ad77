#pragma once
// Reference images, keyframe stills and pose pictures fitted to what the H3 model expects:
// references shrunk to multiples of 32, stills fitted onto a generation-size frame, pose
// pictures placed on one without cropping.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include "VelmoraCore/RGBImage.hpp"

namespace h3 {

struct H3References {
  // match: about the generation's area; max: a short side of about 2048. Never enlarged.
  enum class Sizing { match, max };
  static std::optional<Sizing> sizing(const std::string& raw);
  static const char* rawValue(Sizing sizing);

  struct Size {
    int64_t w = 0, h = 0;
    bool operator==(const Size&) const = default;
  };

  static Size size(int64_t width, int64_t height, int64_t genWidth, int64_t genHeight, Sizing sizing);
  // float32 [h, w, 3] of pixel / 255; throws what RGBImage::load throws.
  static at::Tensor load(const std::string& path, int64_t genWidth, int64_t genHeight, Sizing sizing);
  // Exactly width × height: centre-cropped to the target's aspect first when `cover`.
  static core::RGBImage canvasFrame(const core::RGBImage& image, int64_t width, int64_t height, bool cover);
  // float32 [height, width, 3]: aspect-preserving bilinear fit, margins repeating the edges.
  static at::Tensor poseFrame(const core::RGBImage& image, int64_t width, int64_t height);
};

}  // namespace h3

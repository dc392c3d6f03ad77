#pragma once
// Guide pictures of an H3 render: the first (and last) picture of an image-to-video render on
// the canvas, and the last frames of an earlier run folder for a continuation.
#include <cstdint>
#include <string>
#include <vector>

#include "VelmoraCore/RGBImage.hpp"

namespace at {
class Tensor;
}

namespace velmora::H3Render {

// One [height, width, 3] float frame per picture: the first stretched onto the canvas, every
// later one cropped to its aspect ratio first.
std::vector<at::Tensor> i2vFrames(const std::vector<core::RGBImage>& pictures, int64_t width, int64_t height);

// The last `count` frames of <renderDir>/video.u8, in time order, at the size of its
// frame_000.ppm. Throws the loaders' errors, and an H3PromptError for too few frames.
std::vector<core::RGBImage> lastFrames(const std::string& renderDir, int64_t count);

}  // namespace velmora::H3Render

/*
 * Prepares a render's guide pictures from two sources: loaded pictures fitted to the canvas, and
 * the tail of an earlier run's raw frames.
 */
#include "velmora/H3/H3GuideFrames.hpp"

#include <ATen/ATen.h>

#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "velmora/H3/H3FrameReader.hpp"

namespace velmora::H3Render {

std::vector<at::Tensor> i2vFrames(const std::vector<core::RGBImage>& pictures, int64_t width, int64_t height) {
  std::vector<at::Tensor> frames;
  for (size_t k = 0; k < pictures.size(); ++k) {
    frames.push_back(h3::H3References::canvasFrame(pictures[k], width, height, k > 0).floatArray());
  }
  return frames;
}

std::vector<core::RGBImage> lastFrames(const std::string& renderDir, int64_t count) {
  const H3Decode::FrameReader reader(renderDir);
  // Checked ahead of the count, because a still without pixels also gives 0 frames and would be
  // reported as too few.
  if (reader.width() * reader.height() == 0) {
    throw h3::H3PromptError(renderDir + "/frame_000.ppm has no pixels");
  }
  if (reader.frames() < count) {
    throw h3::H3PromptError(renderDir + " has " + std::to_string(reader.frames()) + " frames, fewer than " +
                            std::to_string(count));
  }
  std::vector<core::RGBImage> frames;
  // With 100 frames and a count of 5 this reads 95 to 99.
  for (int64_t i = reader.frames() - count; i < reader.frames(); ++i) frames.push_back(reader.frame(i));
  return frames;
}

}  // namespace velmora::H3Render

#pragma once
// Reads back the raw frames an H3 run folder holds (FrameWriter's format): the frame size from
// its first still, the frame count from the size of `video.u8`, a partial trailing frame ignored.
#include <cstdint>
#include <string>

#include "VelmoraCore/MappedFile.hpp"
#include "VelmoraCore/RGBImage.hpp"

namespace velmora::H3Decode {

class FrameReader {
 public:
  // Throws the image loader's error for a missing or unreadable frame_000.ppm, and one naming
  // video.u8 when that cannot be read.
  explicit FrameReader(const std::string& dir);

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t frames() const { return frames_; }
  // Frame `index` (0 <= index < frames()); std::out_of_range otherwise.
  core::RGBImage frame(int64_t index) const;

 private:
  int64_t width_ = 0, height_ = 0, frames_ = 0;
  std::optional<core::MappedFile> raw_;
};

}  // namespace velmora::H3Decode

#pragma once
// The raw frames of an H3 run folder as a decode delivers them: `video.u8` (no header, frames
// one after another, each height x width x 3 bytes, rows top to bottom, R G B) and binary PPM
// stills of the first, middle and last frame. The size is not in the raw file; the stills and
// the mux command line carry it.
#include <cstdint>
#include <string>
#include <vector>

#include "Support/AtomicFile.hpp"

namespace at {
class Tensor;
}

namespace velmora::H3Decode {

class FrameWriter {
 public:
  // Starts <dir>/video.u8 as a temporary beside it (support::AtomicFile); throws naming the file
  // and the reason when it cannot be made. An earlier video.u8 stays until close().
  FrameWriter(std::string dir, int64_t expected);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Appends a chunk [1, 3, F, H, W] in [0, 1] as bytes round-half-even(x 255), and the stills
  // that fall in it. Throws on a write failure.
  void write(const at::Tensor& chunk);
  // Makes the frames durable and renames them onto video.u8 unless a cancel came first (then
  // Cancelled, and the earlier file stays), and prints what was written; throws naming the file.
  // A writer dropped before it removes its temporary.
  void close();

  const std::string dir;
  const int64_t expected;  // frames the decode will deliver; places the stills
  int64_t frames() const { return frames_; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

  // {0, expected / 2, expected - 1}, duplicates collapsed.
  static std::vector<int64_t> stillIndices(int64_t expected);
  // "<dir>/frame_%03d.ppm".
  static std::string stillPath(const std::string& dir, int64_t index);
  static std::string rawPath(const std::string& dir) { return dir + "/video.u8"; }

 private:
  void writeStill(int64_t index, const uint8_t* bytes) const;

  support::AtomicFile file_;
  int64_t frames_ = 0, width_ = 0, height_ = 0;
};

}  // namespace velmora::H3Decode

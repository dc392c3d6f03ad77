/*
 * Turns decoded chunks into bytes, streams them to the raw file and picks out up to three frames
 * as stills on the way. The running frame count places each chunk in the whole video, so chunks
 * must arrive in time order, with close() last to put the raw file in place.
 */
#include "velmora/H3/H3FrameWriter.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdio>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/Worker/EventWriter.hpp"

namespace velmora::H3Decode {

FrameWriter::FrameWriter(std::string dir, int64_t expected)
    : dir(std::move(dir)), expected(expected), file_(rawPath(this->dir)) {}

std::vector<int64_t> FrameWriter::stillIndices(int64_t expected) {
  std::vector<int64_t> indices{0, expected / 2, expected - 1};
  // Equal indices are neighbours here: an expected count of 2 gives 0, 1, 1 and leaves 0, 1.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  // An expected count of 0 makes the last index -1.
  std::erase_if(indices, [](int64_t i) { return i < 0; });
  return indices;
}

std::string FrameWriter::stillPath(const std::string& dir, int64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%03lld.ppm", static_cast<long long>(index));
  return dir + name;
}

void FrameWriter::write(const at::Tensor& chunk) {
  // [3, F, H, W] becomes [F, H, W, 3], and contiguous() gives the byte order that the raw write
  // and the still offsets rely on.
  const at::Tensor bytes =
      chunk.select(0, 0).to(at::kFloat).permute({1, 2, 3, 0}).mul(255).round().clamp(0, 255).to(at::kByte).contiguous();
  core::eval(bytes);
  const int64_t count = bytes.size(0);
  width_ = bytes.size(2);
  height_ = bytes.size(1);
  const uint8_t* data = bytes.data_ptr<uint8_t>();
  file_.write(data, static_cast<size_t>(bytes.numel()));
  const int64_t frameBytes = width_ * height_ * 3;
  for (int64_t index : stillIndices(expected)) {
    // With 10 frames already written and 5 in this chunk, still 12 starts 2 frames into data.
    if (index >= frames_ && index < frames_ + count) writeStill(index, data + (index - frames_) * frameBytes);
  }
  frames_ += count;
}

void FrameWriter::writeStill(int64_t index, const uint8_t* bytes) const {
  std::string file = "P6\n" + std::to_string(width_) + " " + std::to_string(height_) + "\n255\n";
  file.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(width_ * height_ * 3));
  support::writeFileAtomically(stillPath(dir, index), file, 0644, core::Cancellation::check);
}

void FrameWriter::close() {
  file_.commit(core::Cancellation::check);
  EventWriter::standardOutput().log("wrote " + std::to_string(frames_) + " frames " + std::to_string(width_) + "x" +
                                    std::to_string(height_) + " to " + rawPath(dir) + " (+ PPM stills)");
}

}  // namespace velmora::H3Decode

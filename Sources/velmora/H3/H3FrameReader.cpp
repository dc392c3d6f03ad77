/*
 * Serves single frames of a run folder from a mapping of its headerless raw file. The constructor
 * fixes the size and count once, and each read copies one frame's bytes from a computed offset.
 */
#include "velmora/H3/H3FrameReader.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "velmora/H3/H3FrameWriter.hpp"

namespace velmora::H3Decode {

FrameReader::FrameReader(const std::string& dir) {
  const core::RGBImage first = core::RGBImage::load(FrameWriter::stillPath(dir, 0));
  width_ = first.width;
  height_ = first.height;
  const std::string path = FrameWriter::rawPath(dir);
  raw_ = core::MappedFile::open(path);
  if (!raw_) throw std::system_error(errno, std::generic_category(), "can't read " + path);
  const int64_t frameBytes = width_ * height_ * 3;
  // The zero check keeps a still with no pixels from dividing by zero. Such a folder has 0 frames,
  // so frame() throws for every index.
  frames_ = frameBytes > 0 ? static_cast<int64_t>(raw_->size()) / frameBytes : 0;
}

core::RGBImage FrameReader::frame(int64_t index) const {
  if (index < 0 || index >= frames_) {
    throw std::out_of_range("frame " + std::to_string(index) + " of " + std::to_string(frames_));
  }
  const size_t frameBytes = static_cast<size_t>(width_ * height_ * 3);
  const uint8_t* begin = raw_->data() + static_cast<size_t>(index) * frameBytes;
  return core::RGBImage(width_, height_, std::vector<uint8_t>(begin, begin + frameBytes));
}

}  // namespace velmora::H3Decode

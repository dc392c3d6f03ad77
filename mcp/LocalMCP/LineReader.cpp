/*
 * Cuts a byte stream into lines: next() searches the buffer and reads another chunk only when it
 * holds no line feed. scanned_ marks the part already searched, so a long line is not searched
 * afresh after each read. Once a line passes the limit, discarding_ stays set across reads until
 * its line feed or the end of input, where dropOverlong() clears it and tells the callback.
 */
#include "mcp/LocalMCP/LineReader.hpp"

#include <unistd.h>

#include <cerrno>

namespace mcp {

void LineReader::dropOverlong() {
  discarding_ = false;
  if (overlong_) overlong_();
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
      // A line of exactly maxLine_ bytes is kept; a carriage return counts towards the length.
      const bool tooLong = discarding_ || end > maxLine_;
      std::string line = tooLong ? std::string() : buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (tooLong) {
        dropOverlong();
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buffer_.size();
    if (discarding_ || scanned_ > maxLine_) {
      discarding_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      scanned_ = 0;
    }
    if (ended_) {
      if (discarding_) {
        dropOverlong();
        return std::nullopt;
      }
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input just as end of file does, and what is already buffered still
    // comes out as a last line.
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace mcp

#pragma once
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace mcp {

// Lines of a file descriptor with "\n" or "\r\n" removed; a last line without a line feed
// still counts. Nothing once the input has ended. A line longer than `maxLine` bytes is read to
// its end without being kept, `overlong` is told, and reading goes on with the next line, so
// memory stays within the limit and one read.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t maxLine = std::numeric_limits<std::size_t>::max(),
                      std::function<void()> overlong = {})
      : fd_(fd), maxLine_(maxLine), overlong_(std::move(overlong)) {}
  std::optional<std::string> next();

 private:
  void dropOverlong();

  int fd_;
  std::size_t maxLine_;
  std::function<void()> overlong_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
  bool discarding_ = false;  // inside a line already found too long
};

}  // namespace mcp

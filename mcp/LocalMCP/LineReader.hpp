#pragma once
#include <optional>
#include <string>

namespace mcp {

// Lines of a file descriptor with "\n" or "\r\n" removed; a last line without a line feed
// still counts. Nothing once the input has ended.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace mcp

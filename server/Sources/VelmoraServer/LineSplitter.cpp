#include "VelmoraServer/LineSplitter.hpp"

#include "Support/Utf8Text.hpp"

namespace server {
void LineSplitter::emitText(std::string_view bytes) {
  if (!bytes.empty()) emit_(support::repairUtf8(bytes));
}

void LineSplitter::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  buffer_.append(bytes);
  size_t start = 0;
  while (true) {
    size_t end = buffer_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    emitText(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
}

void LineSplitter::finish() {
  std::lock_guard guard(lock_);
  emitText(buffer_);
  buffer_.clear();
}

}  // namespace server

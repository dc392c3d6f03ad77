#include "VelmoraServer/LineSplitter.hpp"

namespace server {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid.
size_t validSequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string LineSplitter::sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = validSequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void LineSplitter::emitText(std::string_view bytes) {
  if (!bytes.empty()) emit_(sanitizeUtf8(bytes));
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

/*
 * Turns chunks of bytes into repaired text lines. Each chunk is scanned for CR or LF, the part
 * before it joins buffer_, and the finished line goes out through emitText, which skips empty
 * ones, so CRLF gives one line. Text past the limit switches dropping_ on until the next line end.
 * The emit callback runs with the lock held, so it must not call back into append or finish.
 */
#include "VelmoraServer/LineSplitter.hpp"

#include <cstdio>

#include "Support/Utf8Text.hpp"

namespace server {
namespace {
size_t findTerminator(std::string_view bytes, size_t from) { return bytes.find_first_of("\r\n", from); }
}  // namespace

void LineSplitter::emitText(std::string_view bytes) {
  if (!bytes.empty()) emit_(support::repairUtf8(bytes));
}

void LineSplitter::cut() {
  // Without a last character whose bytes the cut splits.
  size_t end = buffer_.size(), lead = end;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  while (lead > 0 && end - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    // The lead byte tells how many bytes its character needs. A buffer ending in E2 82 needs 3 but
    // has 2, so both go.
    unsigned char c = byte(lead - 1);
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < need) end = lead - 1;
  }
  emitText(std::string_view(buffer_).substr(0, end));
  buffer_.clear();
  dropping_ = true;
  if (!reported_) {
    reported_ = true;
    std::fprintf(stderr, "velmora-server: a worker output line was longer than %zu bytes; the rest of it is dropped\n",
                 limit_);
  }
}

void LineSplitter::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = findTerminator(bytes, start);
    if (dropping_) {
      if (end == std::string_view::npos) return;
      dropping_ = false;
      start = end + 1;
      continue;
    }
    size_t length = (end == std::string_view::npos ? bytes.size() : end) - start;
    // buffer_ never exceeds limit_, so this cannot wrap. A line of exactly the limit still passes
    // whole.
    size_t room = limit_ - buffer_.size();
    buffer_.append(bytes.substr(start, std::min(length, room)));
    if (length > room) {
      cut();
      if (end == std::string_view::npos) return;
      dropping_ = false;
      start = end + 1;
      continue;
    }
    if (end == std::string_view::npos) return;
    emitText(buffer_);
    buffer_.clear();
    start = end + 1;
  }
}

void LineSplitter::finish() {
  std::lock_guard guard(lock_);
  emitText(buffer_);
  buffer_.clear();
  dropping_ = false;
}

}  // namespace server

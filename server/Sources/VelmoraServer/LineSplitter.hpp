#pragma once
// Bytes from the worker's output pipe to non-empty text lines. CR, LF and CRLF all end a line;
// invalid UTF-8 comes out as U+FFFD. A line longer than the limit is cut there and the rest of
// it dropped, so a child that never ends a line cannot grow the server's memory.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class LineSplitter {
 public:
  using Emit = std::function<void(std::string line)>;
  static constexpr size_t kLineLimit = 1 << 20;
  explicit LineSplitter(Emit emit, size_t lineLimit = kLineLimit) : emit_(std::move(emit)), limit_(lineLimit) {}

  // Emits every line the bytes complete; the rest waits for more bytes. Each byte is looked
  // at once.
  void append(std::string_view bytes);
  // Emits the unterminated rest, if any.
  void finish();

 private:
  void emitText(std::string_view bytes);
  // Emits the buffered start of an over-long line and drops the rest until its end.
  void cut();
  std::mutex lock_;
  std::string buffer_;
  Emit emit_;
  size_t limit_;
  bool dropping_ = false;
  bool reported_ = false;
};

}  // namespace server

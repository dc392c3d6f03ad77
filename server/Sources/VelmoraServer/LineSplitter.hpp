#pragma once
// Bytes from the worker's output pipe to non-empty text lines. CR, LF and CRLF all end a line;
// invalid UTF-8 comes out as U+FFFD.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class LineSplitter {
 public:
  using Emit = std::function<void(std::string line)>;
  explicit LineSplitter(Emit emit) : emit_(std::move(emit)) {}

  // Emits every line the bytes complete; the rest waits for more bytes.
  void append(std::string_view bytes);
  // Emits the unterminated rest, if any.
  void finish();

  // Decodes UTF-8, replacing each invalid sequence with U+FFFD.
  static std::string sanitizeUtf8(std::string_view bytes);

 private:
  void emitText(std::string_view bytes);
  std::mutex lock_;
  std::string buffer_;
  Emit emit_;
};

}  // namespace server

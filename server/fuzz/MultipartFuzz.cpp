// Multipart bodies from any bytes; the first line is the Content-Type header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ServerCore/Upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string contentType(input.substr(0, newline));
  // With no newline, npos makes the substr above take the whole input as the header, leaving the
  // body empty; "a\nbc" gives header "a" and body "bc".
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto part = server::Upload::multipartFile(body, contentType);
  if (part) {
    // A part is a piece of the body, so longer data means the split went wrong.
    if (part->data.size() > body.size()) std::abort();
    (void)server::Upload::mismatch("png", part->data);
  }
  (void)server::Upload::mismatch("wav", body);
  return 0;
}

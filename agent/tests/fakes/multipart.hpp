#pragma once
// Reading back what a fake storage service received as a one-part multipart upload.
#include <string>

namespace fakes {

// The bytes of the body's one part, between its headers and the closing boundary; empty when
// the body is not shaped so.
inline std::string file_part(const std::string& body) {
  auto start = body.find("\r\n\r\n");
  auto boundary = body.substr(0, body.find("\r\n"));
  auto end = body.rfind("\r\n" + boundary + "--\r\n");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
  return body.substr(start + 4, end - start - 4);
}

}  // namespace fakes

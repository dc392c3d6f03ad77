#pragma once
// Blocking HTTP requests over libcurl, run on the blocking pool by their async callers.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace agent::http {

struct Response {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status < 300; }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  // Up to 10 in a row; Authorization is kept only while the host and port stay the same.
  bool follow_redirects = false;
};

// Throws agent::Error for transport failures, without the URL; any HTTP status is a response.
Response send(const Request& request);

}  // namespace agent::http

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
};

// Throws agent::Error for transport failures; any HTTP status is a response.
Response send(const Request& request);

}  // namespace agent::http

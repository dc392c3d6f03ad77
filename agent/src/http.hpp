#pragma once
// Blocking HTTP requests over libcurl, run on the blocking pool by their async callers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::http {

// One part of a multipart form: a plain field, or a file part when `filename` is set.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
};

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
  // A multipart form body, sent instead of `body` when not empty.
  std::vector<FormPart> form;
  std::chrono::milliseconds timeout{30000};
  // Up to 10 in a row; Authorization is kept only while the host and port stay the same.
  bool follow_redirects = false;
  // When set, the body goes here chunk by chunk instead of into the response; it may throw.
  std::function<void(const char*, size_t)> on_body;
  // When set, called once before the final answer's first body byte (or after an empty body)
  // with its status and declared length, -1 when it declares none.
  std::function<void(long status, int64_t length)> on_head;
};

// Percent-encoding of a query value.
std::string escape(const std::string& text);
// Throws agent::Error for transport failures, without the URL; any HTTP status is a response.
Response send(const Request& request);

}  // namespace agent::http

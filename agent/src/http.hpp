#pragma once
// Blocking HTTP requests over libcurl, run on the blocking pool by their async callers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::http {

// One part of a multipart form: a plain field, or a file part when `filename` is set. A part
// with `file` streams that file's bytes instead of `data`.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::filesystem::path> file{};
};

struct Response {
  long status = 0;
  std::string body;
  // The final response's header fields, names in lower case.
  std::map<std::string, std::string> headers;
  bool success() const { return status >= 200 && status < 300; }
};

// No response head, or no further body bytes, within the request's limit.
struct TimedOut : std::exception {
  enum class Phase { Head, Body } phase;
  explicit TimedOut(Phase p) : phase(p) {}
  const char* what() const noexcept override {
    return phase == Phase::Head ? "no response in time" : "no bytes in time";
  }
};

// The exchange was ended from outside through the request's `stop` flag.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "stopped"; }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  // A multipart form body, sent instead of `body` when not empty.
  std::vector<FormPart> form;
  // The whole exchange; zero means no limit.
  std::chrono::milliseconds timeout{30000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start until the response head has arrived, and between two body chunks.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> chunk_timeout;
  std::optional<std::string> user_agent;
  // The receive buffer, for large bodies: fewer, larger on_body calls.
  std::optional<long> buffer_size;
  // Up to 10 in a row; Authorization is kept only while the host and port stay the same.
  bool follow_redirects = false;
  // When set, the body goes here chunk by chunk instead of into the response; what it throws
  // ends the transfer and comes out of send().
  std::function<void(const char*, size_t)> on_body;
  // When set, called once before the final answer's first body byte (or after an empty body)
  // with its status and declared length, -1 when it declares none.
  std::function<void(long status, int64_t length)> on_head;
  // Called as soon as the final response head is in (before on_head): false ends the exchange
  // there, and send() returns the status and headers without the body. What it throws comes out
  // of send().
  std::function<bool(long status, const std::map<std::string, std::string>& headers)> on_headers;
  // Looked at while the exchange runs (at least once a second): once set, send() throws Stopped.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Only http and https are spoken, for redirects too: a URL from outside must never reach the
// agent's own files or other protocols. Throws agent::Error naming any other scheme.
void require_web_url(const std::string& url);
// Makes the sockets of a libcurl handle close on exec and holds it to http and https.
void web_only(void* curl);

// "404 Not Found": the status with its reason phrase, or the number alone for one without.
std::string status_text(long status);
// Percent-encoding of a query value.
std::string escape(const std::string& text);
// Throws agent::Error for transport failures, without the URL, TimedOut for the head and
// chunk limits and Stopped for the stop flag; any HTTP status is a response.
Response send(const Request& request);

}  // namespace agent::http

#include "http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "error.hpp"

namespace agent::http {
namespace {

using Clock = std::chrono::steady_clock;

struct Sink {
  Response* response = nullptr;
  const Request* request = nullptr;
  CURL* curl = nullptr;
  bool headed = false;
  std::exception_ptr failure;
  Clock::time_point started = Clock::now(), last_bytes = started;
  bool head_done = false;
  bool final_status = false;
  bool stopped_at_head = false;
  long status = 0;
  std::optional<TimedOut> timed_out;
};

// The final answer's status and declared length, once, for on_head.
void announce(Sink& sink) {
  if (sink.headed || !sink.request->on_head) return;
  sink.headed = true;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  sink.request->on_head(status, static_cast<int64_t>(length));
}

size_t collect(char* data, size_t size, size_t count, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  sink->last_bytes = Clock::now();
  try {
    announce(*sink);
    if (sink->request->on_body) sink->request->on_body(data, size * count);
    else sink->response->body.append(data, size * count);
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One header line; a status line starts the headers afresh (redirects, interim answers).
size_t header_line(char* data, size_t size, size_t count, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->response->headers.clear();
    auto space = line.find(' ');
    long code = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    sink->final_status = code >= 200;
    sink->status = code;
  } else if (trimmed(line).empty()) {
    if (sink->final_status) {
      sink->head_done = true;
      sink->last_bytes = Clock::now();
      bool followed = sink->request->follow_redirects && sink->status >= 300 && sink->status < 400;
      if (sink->request->on_headers && !followed) {
        try {
          if (!sink->request->on_headers(sink->status, sink->response->headers)) {
            sink->stopped_at_head = true;
            return 0;
          }
        } catch (...) {
          sink->failure = std::current_exception();
          return 0;
        }
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Values keep their bytes apart from the surrounding blanks, so callers can judge them.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    sink->response->headers[lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

int watch_limits(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(arg);
  auto now = Clock::now();
  const Request& r = *sink->request;
  if (!sink->head_done && r.head_timeout && now - sink->started >= *r.head_timeout) {
    sink->timed_out = TimedOut(TimedOut::Phase::Head);
    return 1;
  }
  if (sink->head_done && r.chunk_timeout && now - sink->last_bytes >= *r.chunk_timeout) {
    sink->timed_out = TimedOut(TimedOut::Phase::Body);
    return 1;
  }
  return 0;
}

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Response send(const Request& request) {
  static Global global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("couldn't start an HTTP request");
  Response response;
  curl_slist* list = nullptr;
  for (auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  Sink sink;
  sink.response = &response;
  sink.request = &request;
  sink.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (request.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.buffer_size) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, *request.buffer_size);
  if (request.head_timeout || request.chunk_timeout) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_limits);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.follow_redirects) {
    // libcurl sends a custom Authorization header on only to the same host, port and scheme.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode code = curl_easy_perform(c);
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.timed_out) throw *sink.timed_out;
  if (sink.stopped_at_head) {
    response.status = sink.status;
    return response;
  }
  // The URL stays out of the text: presigned and media URLs carry credentials.
  if (code != CURLE_OK) throw Error("error sending the request", Error(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  announce(sink);
  return response;
}

}  // namespace agent::http

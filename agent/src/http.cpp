/*
 * Runs one blocking HTTP request through libcurl and returns the answer or throws. The callbacks
 * share one Sink that lives on the stack of send. A callback that wants to end the transfer notes
 * the reason there and returns a value libcurl takes as an abort. Once the transfer is over, send
 * looks at those notes before libcurl's own result code, which would only show a general write or
 * callback error.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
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
  // Starts equal to started, which must stay declared before it.
  Clock::time_point started = Clock::now(), last_bytes = started;
  bool head_done = false;
  bool final_status = false;
  bool stopped_at_head = false;
  long status = 0;
  std::optional<TimedOut> timed_out;
  std::optional<std::string> refused_redirect;
  bool stopped = false;
};

// The scheme libcurl would use for the URL (guessed as libcurl guesses it when the URL names
// none, with `guess`); none for a URL it cannot read, or a relative one without `guess`.
std::optional<std::string> scheme_of(const std::string& url, bool guess) {
  // The handle is freed on each return path, including the early ones.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), guess ? CURLU_GUESS_SCHEME : 0) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return std::nullopt;
  std::string text = support::toLower(scheme);
  // libcurl allocated the string, so it is released with curl_free once copied.
  curl_free(scheme);
  return text;
}

// Expects lower case, which scheme_of provides.
bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// libcurl calls this for each new socket before connecting, so that a child process started
// meanwhile doesn't inherit the connection.
int close_on_exec(void*, curl_socket_t socket, curlsocktype) {
  support::closeOnExec(socket);
  return CURL_SOCKOPT_OK;
}

// The final answer's status and declared length, once, for on_head.
void announce(Sink& sink) {
  if (sink.headed || !sink.request->on_head) return;
  // Set before the call, so an on_head that throws isn't called a second time.
  sink.headed = true;
  long status = 0;
  // Stays at -1 when the server declared no length.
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
    // An exception must not unwind through libcurl's C frames, so it is kept here and thrown again
    // by send.
    sink->failure = std::current_exception();
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

// One header line; a status line starts the headers afresh (redirects, interim answers).
size_t header_line(char* data, size_t size, size_t count, void* arg) {
  // libcurl hands over one whole line per call without a closing NUL, so the copy goes by length.
  auto* sink = static_cast<Sink*>(arg);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->response->headers.clear();
    auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8, and strtol reads 200 from position 9 and stops at
    // the next space.
    long code = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    // An interim answer such as 103 leaves this false, so its blank line doesn't end the wait for
    // the head.
    sink->final_status = code >= 200;
    sink->status = code;
  } else if (support::trimmed(line).empty()) {
    if (sink->status >= 300 && sink->status < 400 && sink->request->follow_redirects) {
      // Checked before libcurl follows it, so that the refusal can name the scheme.
      auto location = sink->response->headers.find("location");
      // A relative location has no scheme of its own and passes, since it stays on the scheme
      // already in use.
      auto scheme = location == sink->response->headers.end() ? std::nullopt : scheme_of(location->second, false);
      if (scheme && !web_scheme(*scheme)) {
        sink->refused_redirect = *scheme;
        return 0;
      }
    }
    if (sink->final_status) {
      sink->head_done = true;
      sink->last_bytes = Clock::now();
      // The head of a redirect about to be followed isn't shown to on_headers; the answer after it
      // is.
      bool followed = sink->request->follow_redirects && sink->status >= 300 && sink->status < 400;
      if (sink->request->on_headers && !followed) {
        try {
          if (!sink->request->on_headers(sink->status, sink->response->headers)) {
            // A stop asked for by the caller is not an error: send returns the status and headers
            // with no body.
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
    // Names are stored in lower case, which the lookup of "location" above relies on.
    // "Content-Type: text/html" is stored as "content-type" with the value "text/html", and a
    // repeated name keeps its last value.
    sink->response->headers[support::toLower(line.substr(0, colon))] = value;
  }
  return size * count;
}

// libcurl calls this often while data moves but only about once a second when idle, so a limit can
// be overrun by about that much.
int watch_limits(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(arg);
  auto now = Clock::now();
  const Request& r = *sink->request;
  if (r.stop && r.stop->load()) {
    sink->stopped = true;
    return 1;
  }
  // Counted from the creation of the Sink, so connecting uses up part of this limit.
  if (!sink->head_done && r.head_timeout && now - sink->started >= *r.head_timeout) {
    sink->timed_out = TimedOut(TimedOut::Phase::Head);
    return 1;
  }
  // Measures silence, not total time: each piece of body moves last_bytes forward, so a slow but
  // steady download goes on.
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

std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns this text for codes it doesn't know, so 404 gives "404 Not Found" while 599
  // gives just "599".
  if (reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::string escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: "/" is 0x2F and becomes %2F. A path must therefore be escaped part
      // by part to keep its slashes.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void require_web_url(const std::string& url) {
  // A URL libcurl cannot read fails in the request itself, with libcurl's own reason.
  auto scheme = scheme_of(url, true);
  // "example.com/x" is guessed to be http and passes, while a file URL throws.
  if (scheme && !web_scheme(*scheme)) throw Error("refusing a " + *scheme + " URL: only http and https are allowed");
}

void web_only(void* curl) {
  auto* c = static_cast<CURL*>(curl);
  // libcurl enforces the same limit itself, for the first URL and for redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
}

Response send(const Request& request) {
  // Set up on the first call; C++ makes other threads wait until it is done.
  static Global global;
  require_web_url(request.url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("couldn't start an HTTP request");
  Response response;
  curl_slist* list = nullptr;
  for (auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // libcurl keeps only a pointer to the list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CURL* c = curl.get();
  web_only(c);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Keeps libcurl from using signals for timeouts, which isn't safe with several threads.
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
  if (request.head_timeout || request.chunk_timeout || request.stop) {
    // libcurl calls the progress function only when NOPROGRESS is 0.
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
  // A form takes precedence: when it has parts, request.body is ignored.
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK) throw Error("couldn't read " + part.file->string());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      // Comes after the file is attached, because curl_mime_filedata sets the name to the file's
      // own base name.
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body) {
    // The bytes are not copied, so the request must stay unchanged until the transfer ends. The
    // separate size lets the body contain NULs.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode code = curl_easy_perform(c);
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.stopped) throw Stopped();
  if (sink.timed_out) throw *sink.timed_out;
  if (sink.refused_redirect)
    throw Error("refusing a redirect to a " + *sink.refused_redirect + " URL: only http and https are allowed");
  // Must come before the check of code, which reports an error for this deliberate stop.
  if (sink.stopped_at_head) {
    response.status = sink.status;
    return response;
  }
  // The URL stays out of the text: presigned and media URLs carry credentials.
  if (code != CURLE_OK) throw Error("error sending the request", Error(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // An answer without a body never reaches collect, so on_head is called here; otherwise headed
  // makes this do nothing.
  announce(sink);
  return response;
}

}  // namespace agent::http

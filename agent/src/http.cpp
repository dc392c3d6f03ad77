#include "http.hpp"

#include <curl/curl.h>

#include <memory>

#include "error.hpp"

namespace agent::http {
namespace {

struct Sink {
  std::string* body;
  const std::function<void(const char*, size_t)>* on_body;
  const std::function<void(long, int64_t)>* on_head;
  CURL* curl;
  bool headed = false;

  void head() {
    if (headed || !*on_head) return;
    headed = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*on_head)(status, static_cast<int64_t>(length));
  }
};

size_t collect(char* data, size_t size, size_t count, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  try {
    sink->head();
    if (*sink->on_body) (*sink->on_body)(data, size * count);
    else sink->body->append(data, size * count);
  } catch (const std::exception&) {
    return 0;  // ends the transfer with a write error
  }
  return size * count;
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  Sink sink{&response.body, &request.on_body, &request.on_head, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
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
  // The URL stays out of the text: presigned and media URLs carry credentials.
  if (code != CURLE_OK) throw Error("error sending the request", Error(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  sink.head();
  return response;
}

}  // namespace agent::http

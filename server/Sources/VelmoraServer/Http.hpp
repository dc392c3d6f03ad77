#pragma once
// The request and answer types every route shares, the JSON answer and the JSON body reader.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ServerCore/JSONValue.hpp"

namespace server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
template <class T>
using Task = boost::asio::awaitable<T>;

// A request body may hold at most this much.
constexpr size_t kBodyLimit = 33554432;
// An upload may be larger.
constexpr size_t kUploadLimit = 268435456;

// What a route sees of a request besides the request itself.
struct RequestContext {
  std::string path;  // percent-decoded, without the query
  std::string rawPath;
  std::map<std::string, std::string> query;  // decoded; the first of repeated names
  std::map<std::string, std::string> params;
  bool unrouted = false;  // the router's own not-found answer
  bool upgrade = false;   // the WebSocket route accepted the request
  bool admitted = false;  // the router's guards passed the request's head
  // A file sent from disk as the answer's body (whose own body stays empty).
  std::shared_ptr<http::file_body::value_type> file;
  std::optional<std::string> queryValue(const std::string& name) const;
};

using Handler = std::function<Task<Response>(const Request&, RequestContext&)>;

// An answer thrown from inside a route.
struct HttpError : std::runtime_error {
  HttpError(http::status status, Response response)
      : std::runtime_error("http error"), status(status), response(std::move(response)) {}
  http::status status;
  Response response;
};

Response jsonAnswer(http::status status, const JSONValue& value, unsigned version = 11);
Response emptyAnswer(http::status status, unsigned version = 11);
// {"error": message} with the status.
Response refusal(http::status status, const std::string& message);
// The body as JSON; throws HttpError 400 {"error": {"message": "bad JSON: ..."}}.
JSONValue decode(const Request& request);

// Percent-decoding; none when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);
// Percent-encodes every byte outside `keep` and the letters and digits.
std::string percentEncode(std::string_view text, std::string_view keep);
// Names and values percent-decoded ("+" is kept); the first of repeated names wins.
std::map<std::string, std::string> parseQuery(std::string_view query);

}  // namespace server

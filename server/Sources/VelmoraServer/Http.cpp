/*
 * Holds the helpers that turn request text into values and values into answers. The answer
 * builders end in a response with its length already set, and refusal() and decode() both build on
 * jsonAnswer(). parseQuery() splits a query string and sends each name and value through
 * percentDecode(), which relies on hexValue().
 */
#include "VelmoraServer/Http.hpp"



namespace server {

// Tells a missing name (none) from one given without a value (an empty string).
std::optional<std::string> RequestContext::queryValue(const std::string& name) const {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

Response jsonAnswer(http::status status, const JSONValue& value, unsigned version) {
  Response response(status, version);
  response.set(http::field::content_type, "application/json");
  response.body() = value.dump();
  response.prepare_payload();
  return response;
}

Response emptyAnswer(http::status status, unsigned version) {
  Response response(status, version);
  response.content_length(0);
  return response;
}

Response refusal(http::status status, const std::string& message) {
  return jsonAnswer(status, JSONValue::object({{"error", message}}));
}

JSONValue decode(const Request& request) {
  try {
    return JSONValue::parse(request.body());
  } catch (const std::exception& error) {
    // The message sits one level deeper than in refusal(): "error" is an object here, not a
    // string.
    auto body = JSONValue::object({{"error", JSONValue::object({{"message", std::string("bad JSON: ") + error.what()}})}});
    throw HttpError(http::status::bad_request, jsonAnswer(http::status::bad_request, body));
  }
}

namespace {
// The value 0 to 15 of a hex digit in either case, or -1 for another character, which
// percentDecode() takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%2F" passes and yields 2 *
      // 16 + 15 = 47, a slash.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because std::isalnum must not get a negative value and the shift
  // below must give an index from 0 to 15. A space (32) becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Cuts at "&", then at the first "=" of each piece. "a=1&&b&a=2" gives a = "1" and b = "": the
// empty piece is skipped and emplace ignores the second a.
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    // Only percent-escapes are decoded: a "+" stays a plus sign, so "max=+1" reads as 1.
    auto decodedName = percentDecode(name);
    auto decodedValue = percentDecode(value);
    // A malformed escape does not drop the pair; the raw text is kept, so "x=%zz" stores "%zz".
    values.emplace(decodedName.value_or(std::string(name)), decodedValue.value_or(std::string(value)));
  }
  return values;
}

}  // namespace server

/*
 * Turns one line of JSON text into a request and builds the texts of the replies. parse() turns
 * away what can't be a request and leaves missing or mistyped fields at their defaults. Each reply
 * builder wraps its payload in a Json object and ends in encode(), so the compact one-line form is
 * decided in one place. The functions share no changing state, so several request threads can use
 * them at once.
 */
#include "mcp/LocalMCP/JsonRpc.hpp"

#include "Support/JsonDepth.hpp"

namespace mcp::jsonrpc {

std::optional<JsonRpcRequest> parse(std::string_view line) {
  // Copying, comparing and writing an id or params recurse once per level.
  if (support::jsonNestsDeeper(line)) return std::nullopt;
  Json message = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;  // discarded, batch or scalar
  JsonRpcRequest request;
  if (auto it = message.find("id"); it != message.end()) request.id = std::move(*it);
  if (auto it = message.find("method"); it != message.end() && it->is_string())
    request.method = it->get<std::string>();
  if (auto it = message.find("params"); it != message.end() && it->is_object())
    request.params = std::move(*it);
  return request;
}

// Bytes that are not UTF-8 become U+FFFD instead of throwing, and a line feed inside a string is
// written as an escape, so a reply can't break the one-line framing.
std::string encode(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return "{}";
  }
}

std::string result(const Json& id, const Json& result) {
  return encode(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string error(const Json& id, int code, const std::string& message) {
  return encode(Json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"error", Json{{"code", code}, {"message", message}}}});
}

std::string toolResult(const Json& id, const std::string& text, bool isError) {
  // Json::array makes the list explicit, so a single item still arrives as [item].
  return toolContentResult(id, Json::array({textContent(text)}), isError);
}

std::string toolContentResult(const Json& id, const Json& content, bool isError) {
  return result(id, Json{{"content", content}, {"isError", isError}});
}

Json textContent(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json imageContent(std::string_view pngBytes) {
  return Json{{"type", "image"}, {"data", base64(pngBytes)}, {"mimeType", "image/png"}};
}

std::string initializeResult(const Json& id, const Json& params, const std::string& name,
                             const std::string& version,
                             const std::optional<std::string>& instructions) {
  Json protocol = kDefaultProtocolVersion;
  // A version string from the client is echoed as it stands; a missing one, or a number, gets the
  // default.
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
    protocol = *it;
  Json body{{"protocolVersion", protocol},
            {"capabilities", Json{{"tools", Json::object()}}},
            {"serverInfo", Json{{"name", name}, {"version", version}}}};
  if (instructions) body["instructions"] = *instructions;
  return result(id, body);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for an input of 0 or 1 byte.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left, "M" (0x4D), gives the indexes 19 and 16 and so "TQ=="; two left, "Ma", give 19,
  // 22 and 4 and so "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace mcp::jsonrpc

#pragma once
// JSON-RPC 2.0 messages as the bridge reads them and the replies it writes itself. A reply is
// the bytes of one compact JSON text; its line feed is added only when it is written.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mcp {

using Json = nlohmann::json;

struct JsonRpcRequest {
  std::optional<Json> id;  // present whenever the message has "id", null included
  std::string method;      // "" unless "method" is a string
  Json params = Json::object();  // {} unless "params" is an object

  bool isNotification() const { return !id.has_value(); }
  // The id to answer with: the one read, or null.
  Json replyId() const { return id.value_or(Json(nullptr)); }
};

namespace jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kEditorUnreachable = -32000;
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// Nothing unless the bytes are one JSON text whose top level is an object, nested no deeper
// than support::kMaxJsonDepth.
std::optional<JsonRpcRequest> parse(std::string_view line);

// Compact one-line JSON; "{}" when the value cannot be encoded.
std::string encode(const Json& value);

std::string result(const Json& id, const Json& result);
std::string error(const Json& id, int code, const std::string& message);
std::string toolResult(const Json& id, const std::string& text, bool isError);
// The same with a given list of content items.
std::string toolContentResult(const Json& id, const Json& content, bool isError);
Json textContent(const std::string& text);
Json imageContent(std::string_view pngBytes);
std::string initializeResult(const Json& id, const Json& params, const std::string& name,
                             const std::string& version,
                             const std::optional<std::string>& instructions);

std::string base64(std::string_view bytes);

}  // namespace jsonrpc
}  // namespace mcp

#pragma once
// The MCP server loop: newline-delimited JSON-RPC on standard input and output. Requests the
// bridge answers itself go to `local`; every other request line is relayed unchanged to the
// editor's socket and its reply line written back unchanged.
#include "mcp/LocalMCP/JsonRpc.hpp"
#include "mcp/LocalMCP/TransportError.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// Longer than the longest wait a tool may ask the editor for (900 s).
inline constexpr double kRelayTimeoutSeconds = 960;
// A longer standard-input line is not kept: it gets the parse error.
inline constexpr std::size_t kMaxLineBytes = std::size_t(32) << 20;

class McpShim {
 public:
  using Local = std::function<std::optional<std::string>(const JsonRpcRequest&)>;
  using Unreachable = std::function<std::string(const JsonRpcRequest&, const TransportError&)>;
  using NextLine = std::function<std::optional<std::string>()>;
  // Receives whole reply lines, line feed included, possibly from several threads at once.
  using Write = std::function<void(std::string_view)>;

  McpShim(std::string socketPath, Local local, Unreachable unreachable,
          double relayTimeoutSeconds = kRelayTimeoutSeconds);

  // Serves standard input and output until input ends and every request has been answered.
  void run() const;
  // Notifications go to the editor in input order on a thread of their own, so that reading
  // never waits on the editor; a request is relayed only after every notification read before it.
  void run(const NextLine& nextLine, const Write& write) const;
  // One line's reply, or nothing (an empty line's, a notification's).
  std::optional<std::string> handle(std::string_view line) const;

  const std::string& socketPath() const { return socketPath_; }

 private:
  // `beforeRelay` runs just before the line goes to the editor.
  std::optional<std::string> answer(std::string_view line,
                                    const std::optional<JsonRpcRequest>& request,
                                    const std::function<void()>& beforeRelay = {}) const;
  void forward(std::string_view line) const;

  std::string socketPath_;
  Local local_;
  Unreachable unreachable_;
  double relayTimeout_;
};

}  // namespace mcp

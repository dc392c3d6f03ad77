#pragma once
// The bridge's end of the editor socket: one new connection per message, the message written as
// one line, and for a request one reply line read back.
#include "mcp/LocalMCP/JsonRpc.hpp"
#include "mcp/LocalMCP/TransportError.hpp"
#include "mcp/LocalMCP/UniqueFd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// A Unix-domain address holds the path and its terminating zero in 104 bytes.
inline constexpr size_t kSocketPathCapacity = 104;

class AgentSocketClient {
 public:
  explicit AgentSocketClient(std::string socketPath, std::optional<double> timeout = {})
      : socketPath_(std::move(socketPath)), timeout_(timeout) {}

  const std::string& socketPath() const { return socketPath_; }
  // Bounds each send and each receive when given; absent waits without limit.
  std::optional<double> timeout() const { return timeout_; }

  // Writes the message as one line and returns the reply line without its line feed.
  std::string send(std::string_view message) const;
  // Writes the message as one line and closes; nothing is read.
  void notify(std::string_view message) const;
  // Sends {"jsonrpc","id","method"[,"params"]} and returns the reply object as it is.
  Json call(const std::string& method, const Json& params, int64_t id) const;

 private:
  UniqueFd connect() const;
  std::string socketPath_;
  std::optional<double> timeout_;
};

// Writes the message and, unless it already ends with one, a line feed; false on failure.
bool writeLine(int fd, std::string_view message);

}  // namespace mcp

#pragma once
// What an MCP client's configuration needs to start this install of the bridge.
#include <string>

namespace mcp {

struct McpConfig {
  std::string serverName;
  std::string helperPath;

  // {"mcpServers": {S: {"args": ["mcp"], "command": P}}} pretty-printed with sorted keys,
  // " : " between key and value, and forward slashes unescaped.
  std::string json() const;
  // claude mcp add S -- "P" mcp, with P escaped for a double-quoted POSIX shell word.
  std::string claudeCommand() const;
  std::string setupNote(const std::string& command) const;
  static std::string helperPathInApplication(const std::string& application, const std::string& name);

  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

}  // namespace mcp

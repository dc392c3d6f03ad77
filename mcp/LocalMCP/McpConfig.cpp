#include "mcp/LocalMCP/McpConfig.hpp"

#include <cstdio>
#include <filesystem>

namespace mcp {
namespace {

// A JSON string literal; "/" and non-ASCII text stay as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string McpConfig::json() const {
  return "{\n"
         "  \"mcpServers\" : {\n"
         "    " + quoted(serverName) + " : {\n"
         "      \"args\" : [\n"
         "        \"mcp\"\n"
         "      ],\n"
         "      \"command\" : " + quoted(helperPath) + "\n"
         "    }\n"
         "  }\n"
         "}";
}

std::string McpConfig::claudeCommand() const {
  std::string escaped;
  for (char c : helperPath) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return "claude mcp add " + serverName + " -- \"" + escaped + "\" mcp";
}

std::string McpConfig::setupNote(const std::string& command) const {
  return "Add this MCP server to your configuration, then tell me to restart you.\nName: " +
         serverName + "\nType: local (stdio)\nCommand: " + command + "\nArguments: mcp";
}

std::string McpConfig::helperPathInApplication(const std::string& application, const std::string& name) {
  return (std::filesystem::path(application) / ("Contents/Helpers/" + name)).string();
}

}  // namespace mcp

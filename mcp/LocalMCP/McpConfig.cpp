/*
 * Builds the texts that register the helper with an MCP client, and the path of a helper inside an
 * application folder.
 */
#include "mcp/LocalMCP/McpConfig.hpp"

#include <filesystem>

#include "Support/JsonString.hpp"

namespace mcp {
namespace {

std::string quoted(const std::string& text) { return support::jsonString(text); }

}  // namespace

std::string McpConfig::json() const {
  // quoted() has to supply the quotation marks, as the template puts none around the name and the
  // path.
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
    // Inside double quotes a POSIX shell still acts on these four characters, so /a$b is written
    // /a\$b; a space needs no backslash there.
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

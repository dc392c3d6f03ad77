#pragma once
// What the bridge answers itself: initialize, ping, tools/list and get_tool_manual, the tool
// list (its own catalogues, then the editor's hosted render tools) and the stand-in reply for
// an editor that cannot be reached. Everything here only reads immutable data.
#include "mcp/LocalMCP/JsonRpc.hpp"
#include "mcp/TrevikAgentTools/ToolDefinition.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

using HostedTools = std::vector<ToolDefinition>;

struct TrevikTools {
  static constexpr const char* version = "0.1.0";
  static constexpr const char* notRunningMessage =
      "Trevik for Mac isn't running. Ask the user to open it, then try again.";
  static const std::vector<std::string>& reservedPrefixes();
  static const ToolDefinition& manualTool();
  static const std::string& instructions();

  static std::string serverName(const std::string& bundleIdentifier);
  static const std::vector<ToolDefinition>& localTools();
  static const std::vector<std::string>& localToolNames();
  static std::vector<ToolDefinition> tools(const HostedTools& hosted);
  static std::vector<std::string> toolNames(const HostedTools& hosted);
  static const ToolManuals& manuals();
  static bool isReserved(std::string_view name);

  static std::string hostedToolsURL(const std::string& bundleIdentifier);
  // The accepted entries of hosted-tools.json; none when it is missing or malformed.
  static HostedTools loadHostedTools(const std::string& path);

  // The reply line for a request the bridge answers itself, else nothing (relay it).
  static std::optional<std::string> handle(const JsonRpcRequest& request,
                                           const std::string& serverName,
                                           const HostedTools& hosted);
  static std::string manual(const JsonRpcRequest& request, const HostedTools& hosted);
  static std::string unreachable(const JsonRpcRequest& request);
};

}  // namespace mcp

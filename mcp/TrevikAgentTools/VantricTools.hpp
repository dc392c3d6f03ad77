#pragma once
// The tools of the animated-text document open in the editor's Vantric editor.
#include "mcp/TrevikAgentTools/ToolDefinition.hpp"

namespace mcp {

struct VantricTools {
  static const std::vector<ToolDefinition>& tools();  // 16, in listing order
  static const ToolManuals& manuals();
  static const std::string& units();  // shared by four manuals
};

}  // namespace mcp

#pragma once
// The tools of the timeline project open in the editor's Edit section.
#include "mcp/TrevikAgentTools/ToolDefinition.hpp"

namespace mcp {

struct TimelineTools {
  static const std::vector<ToolDefinition>& tools();  // 15, in listing order
  static const ToolManuals& manuals();
  static const std::string& units();  // shared by two manuals
  static const std::string& editManual();
};

}  // namespace mcp

#pragma once
// The tools of the editor's Library: list, import, and wait for render jobs to land.
#include "mcp/TrevikAgentTools/ToolDefinition.hpp"

namespace mcp {

struct LibraryTools {
  static const std::vector<ToolDefinition>& tools();  // 3, in listing order
  static const ToolManuals& manuals();
};

}  // namespace mcp

#pragma once
// One entry of the MCP tool list and the builders the catalogues make their schemas with.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace mcp {

using Json = nlohmann::json;
// {"name", "description", "inputSchema"}; a hosted entry keeps every member the editor wrote.
using ToolDefinition = Json;
// Tool name to its full instructions.
using ToolManuals = std::map<std::string, std::string>;

// "required" is left out when no argument is required.
ToolDefinition toolDefinition(const std::string& name, const std::string& description,
                              Json properties, const std::vector<std::string>& required = {});
Json propertySchema(const std::string& type, const std::string& description);
Json numberProperty(const std::string& description);
Json integerProperty(const std::string& description);

// Shorthands for the richer schemas the catalogues write out.
Json typeOnly(const Json& type);  // {"type": T}, no description
Json arrayProperty(const std::string& itemType, const std::string& description);
Json enumProperty(const std::vector<std::string>& values);
Json enumProperty(const std::vector<std::string>& values, const std::string& description);

}  // namespace mcp

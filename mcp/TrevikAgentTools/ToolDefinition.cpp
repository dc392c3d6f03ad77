/*
 * Builds the JSON shapes of the MCP tool list: the small helpers each make the schema of one
 * argument, and toolDefinition wraps a set of them into a complete entry.
 */
#include "mcp/TrevikAgentTools/ToolDefinition.hpp"

namespace mcp {

ToolDefinition toolDefinition(const std::string& name, const std::string& description,
                              Json properties, const std::vector<std::string>& required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // A tool without required arguments gets no "required" key at all, rather than an empty array.
  if (!required.empty()) schema["required"] = required;
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Json propertySchema(const std::string& type, const std::string& description) {
  return Json{{"type", type}, {"description", description}};
}

Json numberProperty(const std::string& description) {
  return propertySchema("number", description);
}

Json integerProperty(const std::string& description) {
  return propertySchema("integer", description);
}

// Takes Json and not a string, so a list of types such as ["string", "null"] works as well.
Json typeOnly(const Json& type) { return Json{{"type", type}}; }

Json arrayProperty(const std::string& itemType, const std::string& description) {
  return Json{{"type", "array"}, {"items", Json{{"type", itemType}}}, {"description", description}};
}

Json enumProperty(const std::vector<std::string>& values) {
  return Json{{"type", "string"}, {"enum", values}};
}

// Extends the shorter overload, so both give the same "type" and "enum".
Json enumProperty(const std::vector<std::string>& values, const std::string& description) {
  Json schema = enumProperty(values);
  schema["description"] = description;
  return schema;
}

}  // namespace mcp

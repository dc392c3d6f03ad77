/*
 * Carries a validation failure from a planner to the client: the planners throw or return it with
 * messages keyed by node id, and json turns it into the answer body. The same messages appear
 * twice there, joined into one text under "details" and listed per node under "node_errors".
 */
#include "ServerCore/PromptError.hpp"

#include <algorithm>

#include "ServerCore/NumericOrder.hpp"

namespace server {

PromptError::PromptError(std::string message, std::map<std::string, std::vector<std::string>> nodeErrors)
    : message_(std::move(message)), nodeErrors_(std::move(nodeErrors)) {}

PromptError PromptError::node(std::string id, std::string message) {
  return PromptError(kFailedValidation, {{std::move(id), {std::move(message)}}});
}

JSONValue PromptError::json(const Prompt& prompt) const {
  // Node ids in numeric order, so "details" reads the same on every run.
  std::vector<std::string> ids;
  for (const auto& entry : nodeErrors_) ids.push_back(entry.first);
  // The map sorts its keys as text, which would put "10" before "9", so the ids are sorted again.
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return numeric(a, b); });
  std::string details;
  bool firstLine = true;
  JSONValue::Object nodes;
  for (const auto& id : ids) {
    JSONValue::Array errors;
    for (const auto& message : nodeErrors_.at(id)) {
      // The flag spans nodes, so the separator goes between messages and never at either end: "9"
      // with b and c, then "10" with a, gives "b\nc\na".
      if (!firstLine) details += '\n';
      firstLine = false;
      details += message;
      errors.push_back(JSONValue::object({{"type", "velmora"}, {"message", message}, {"details", ""}}));
    }
    // An error may name an id the prompt lacks; its class_type is then empty text.
    auto it = prompt.find(id);
    nodes.emplace(id, JSONValue::object({{"errors", JSONValue(std::move(errors))},
                                         {"dependent_outputs", JSONValue::Array{}},
                                         {"class_type", it == prompt.end() ? std::string() : it->second.classType}}));
  }
  return JSONValue::object({{"error", JSONValue::object({{"type", "prompt_outputs_failed_validation"},
                                                        {"message", message_},
                                                        {"details", details}})},
                            {"node_errors", JSONValue(std::move(nodes))}});
}

}  // namespace server

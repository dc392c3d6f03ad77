#pragma once
// The flat JSON job body of the REST job routes: turned into the equivalent H3 video graph, a
// job title, and the REST error object.
#include <optional>
#include <string>

#include "ServerCore/H3Workflow.hpp"
#include "ServerCore/PlanInputs.hpp"

namespace server::APIJob {

// Throws PromptError (message only) for a body that cannot become a graph.
plan::Graph prompt(const JSONValue& body);
// Trimmed, at most 200 user-perceived characters; none when absent or blank.
std::optional<std::string> title(const JSONValue& body);
// {"error", "details"}: each node's messages behind a label naming its file, or the message.
JSONValue errorJSON(const PromptError& error, const plan::Graph* graph = nullptr);
// The workflow named by "workflow" and/or the stock DiT named by "model".
H3Workflow workflow(const JSONValue::Object& body);

}  // namespace server::APIJob

#pragma once
// A checkpoint a graph names, looked up among the H3 DiTs the models folder holds.
#include <string>

#include "ServerCore/PlanInputs.hpp"

namespace server::plan {

// Fails on the node with "checkpoint <name> isn't an H3 DiT under <folders> in the models
// folder" or "checkpoint <name>: <problem>".
void requireCheckpoint(const NodeInputs& inputs, const std::string& models, const std::string& name);

}  // namespace server::plan

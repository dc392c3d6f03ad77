#pragma once
// The one entry point of planning: a graph goes to the planner of its one model class.
#include "ServerCore/PlanInputs.hpp"

namespace server::PlanDispatch {

// The model node classes; every other class is left to the chosen planner.
extern const std::vector<std::string> modelClasses;
extern const std::string oneModelMessage;

// Refuses every node whose class the catalogue does not hold, each with its own message.
void refuseUnknownClasses(const plan::Graph& graph);

// Refuses graphs with a node of an unknown class, then graphs that mix model classes (on the greatest model node id), then plans the
// whole graph with that class's planner; the H3 video planner takes the rest.
H3Plan plan(const plan::Graph& graph, const Folders& folders);

}  // namespace server::PlanDispatch

/*
 * Chooses a planner by the model class found in a graph. Unknown classes are refused first, then
 * one pass gathers the distinct model classes and the greatest model node id. Two or more classes
 * are refused on that id. A single class is looked up in a table of planners, and the chosen one
 * receives the whole graph.
 */
#include "ServerCore/PlanDispatch.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "ServerCore/H3ImagePlan.hpp"
#include "ServerCore/H3VideoPlan.hpp"
#include "ServerCore/Ideogram4Plan.hpp"
#include "ServerCore/InterpolatePlan.hpp"
#include "ServerCore/Krea2Plan.hpp"
#include "ServerCore/MOSSImagePlan.hpp"
#include "ServerCore/Music3Plan.hpp"
#include "ServerCore/NodeDefs.hpp"
#include "ServerCore/NumericOrder.hpp"
#include "ServerCore/PAN2Plan.hpp"
#include "ServerCore/QwenImagePlan.hpp"
#include "ServerCore/ZImagePlan.hpp"

namespace server {

// The table in plan is searched with names collected from this list, so a class added there but
// not here would never reach its planner.
const std::vector<std::string> PlanDispatch::modelClasses = {
    "H3", "Ideogram4", "ZImage", "MOSSImage", "Krea2", "MiniMaxMusic3", "QwenImage", "PAN2", "InterpolateVideo",
    "MiniMaxH3Image", "PH3Image"};

const std::string PlanDispatch::oneModelMessage =
    "velmora runs one model per prompt: H3, Ideogram 4, Z-Image, MOSS Image, Krea 2, MiniMax Music 3, Qwen-Image, "
    "PAN 2, MiniMax H3 Image or P-H3 Image";

void PlanDispatch::refuseUnknownClasses(const plan::Graph& graph) {
  // Gathered before throwing, so one refusal reports all the unknown nodes together.
  std::map<std::string, std::vector<std::string>> unknown;
  for (const auto& [id, node] : graph) {
    if (!NodeDefs::known(node.classType)) unknown[id].push_back("unknown node class " + node.classType);
  }
  if (!unknown.empty()) throw PromptError(PromptError::kFailedValidation, std::move(unknown));
}

H3Plan PlanDispatch::plan(const plan::Graph& graph, const Folders& folders) {
  refuseUnknownClasses(graph);
  // A set, so two nodes of one class count once; whether that is allowed is left to the planner.
  std::set<std::string> classes;
  std::optional<std::string> greatest;
  for (const auto& [id, node] : graph) {
    if (std::find(modelClasses.begin(), modelClasses.end(), node.classType) == modelClasses.end()) continue;
    classes.insert(node.classType);
    // With model nodes "9" and "10" this keeps "10", where plain text order would keep "9".
    if (!greatest || numeric(*greatest, id)) greatest = id;
  }
  if (classes.size() > 1) plan::fail(*greatest, oneModelMessage);
  using Planner = H3Plan (*)(const plan::Graph&, const Folders&);
  // At most one class is left by now, so the order of the rows does not matter.
  static const std::pair<const char*, Planner> planners[] = {
      {"MiniMaxH3Image", H3ImagePlan::make}, {"PH3Image", H3ImagePlan::make},
      {"InterpolateVideo", InterpolatePlan::make}, {"MiniMaxMusic3", Music3Plan::make},
      {"QwenImage", QwenImagePlan::make}, {"PAN2", PAN2Plan::make},
      {"MOSSImage", MOSSImagePlan::make}, {"Krea2", Krea2Plan::make},
      {"ZImage", ZImagePlan::make}, {"Ideogram4", Ideogram4Plan::make}};
  for (const auto& [modelClass, planner] : planners) {
    if (classes.count(modelClass)) return planner(graph, folders);
  }
  // "H3" has no row above, so it lands here, as does a graph with no model node.
  return H3VideoPlan::make(graph, folders);
}

}  // namespace server

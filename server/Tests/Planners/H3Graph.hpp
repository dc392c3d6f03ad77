#pragma once
// An H3 video graph: H3 node 5 saved by SaveVideo node 9, and the stock model files.
#include "PlanWorld.hpp"
#include "ServerCore/H3VideoPlan.hpp"

inline server::JSONValue::Object h3Inputs(const std::string& workflow = "corvane-h3") {
  return {{"prompt", "a fox"}, {"width", 544}, {"height", 960}, {"length", 124},
          {"seed", 1},         {"workflow", workflow}, {"steps", 10}};
}

inline server::Prompt h3Graph(server::JSONValue::Object inputs = h3Inputs()) {
  return {{"5", node("H3", std::move(inputs))}, {"9", node("SaveVideo", {{"video", link("5")}})}};
}

inline server::H3Plan planVideo(const server::Prompt& graph, const server::Folders& folders) {
  return server::H3VideoPlan::make(graph, folders);
}

// The options every H3 plan opens with, for the inputs above.
inline std::vector<std::string> h3Head() {
  return {"--prompt", "a fox", "--width", "544", "--height", "960", "--length", "124", "--seed", "1"};
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::string> argsAfter(const std::vector<std::string>& args, const std::string& option) {
  auto found = std::find(args.begin(), args.end(), option);
  return found == args.end() ? std::vector<std::string>{} : std::vector<std::string>(found, args.end());
}

#pragma once
// The working values of one H3 video plan, filled stage by stage.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/H3Workflow.hpp"
#include "ServerCore/PlanInputs.hpp"

namespace server::plan {

struct H3PlanDraft {
  struct SocketFrame {
    std::string socket, node, path;
  };
  struct Keyframe {
    std::string node, path;
    int64_t index = 0, frame = 0;
  };
  struct Pose {
    std::string node, path;
    int64_t frame = 0;
  };
  struct Lipsync {
    std::string node, path;
    double start = 0;
  };

  H3PlanDraft(const Graph& graph, const Folders& folders, ModelNode model)
      : graph(graph), folders(folders), outputs(std::move(model.saves)), h3(model.id), inputs(h3, *model.node) {}

  const Graph& graph;
  const Folders& folders;
  std::vector<std::string> outputs;
  std::string h3;
  NodeInputs inputs;
  int64_t width = 0, height = 0, frames = 0;
  H3Workflow workflow = H3Workflow::corvaneH3;
  std::vector<std::string> args;
  std::vector<H3Plan::Note> notes;
  std::vector<std::string> references;
  std::vector<SocketFrame> socketFrames;
  std::vector<Keyframe> keyframes;
  std::vector<Pose> poses;
  std::optional<Lipsync> lipsync;

  std::string workflowName() const { return std::string(workflow.rawValue()); }
  void add(std::initializer_list<std::string> items) { args.insert(args.end(), items); }
  void note(const std::string& node, std::string message) { notes.push_back({node, std::move(message)}); }
  // A refusal charged to the H3 node.
  [[noreturn]] void fail(const std::string& message) const { inputs.fail(message); }
  // "<name> <value>: velmora needs a multiple of 32 (try <n>)"; 0 only when allowed.
  int64_t size(const std::string& name, bool allowZero) const;
};

// The stages of the plan, in the order they run.
void readModelOptions(H3PlanDraft& draft);
void readConditioning(H3PlanDraft& draft);
H3Plan finishPlan(H3PlanDraft& draft);

// "%.1f" of a value.
std::string oneDecimal(double value);

}  // namespace server::plan

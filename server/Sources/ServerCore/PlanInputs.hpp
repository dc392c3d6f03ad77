#pragma once
// What every planner reads a graph with: the save-node walk to the one model node, input
// readers whose refusals name the node, and the checks on file names taken from a graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/Folders.hpp"
#include "ServerCore/H3Plan.hpp"
#include "ServerCore/JSONValue.hpp"
#include "ServerCore/Prompt.hpp"
#include "ServerCore/PromptError.hpp"

namespace server::plan {

using Graph = Prompt;

// Every refusal of a planner: one node, one message.
[[noreturn]] void fail(const std::string& node, const std::string& message);

std::optional<std::string> textOf(const JSONValue& value);
std::optional<double> numberOf(const JSONValue& value);
std::optional<int64_t> wholeOf(const JSONValue& value);
std::optional<bool> boolOf(const JSONValue& value);
std::optional<Link> linkOf(const JSONValue& value);

// Shortest text that reads back as the same double, whole values with ".0".
std::string decimal(double value);
// Trimmed of Unicode white space and line breaks at both ends.
std::string trimmed(const std::string& text);
bool isBlank(const std::string& text);

// A file name from a graph that may be joined to a folder: not empty, no "..", not absolute,
// no NUL.
bool isSafeFileName(const std::string& name);
// Follows symbolic links, so a linked model file counts as present.
bool exists(const std::string& path);
// The input folder's path for a safe name when the file is there.
std::optional<std::string> existingInput(const Folders& folders, const std::string& name);

// The inputs of one node, read by rules whose messages begin with the input's name.
class NodeInputs {
 public:
  NodeInputs(std::string id, const PromptNode& node) : id_(std::move(id)), node_(&node) {}
  const std::string& id() const { return id_; }
  const PromptNode& node() const { return *node_; }
  // Nullptr when absent.
  const JSONValue* find(const std::string& name) const;
  // Absent: "<name> is missing"; a link: "<name> must be a value, not a link".
  const JSONValue& value(const std::string& name) const;
  // "<name> must be text".
  std::string text(const std::string& name) const;
  // "<name> must be a whole number".
  int64_t whole(const std::string& name) const;
  // The text of an input that holds a string, without refusal.
  std::optional<std::string> optionalText(const std::string& name) const;
  // The link an input holds, when it holds one.
  std::optional<Link> link(const std::string& name) const;
  [[noreturn]] void fail(const std::string& message) const { plan::fail(id_, message); }

 private:
  std::string id_;
  const PromptNode* node_;
};

// How save nodes lead to the model node of a graph.
struct SaveRule {
  std::string saveClass;                 // "SaveVideo"
  std::string input;                     // "video"
  std::vector<std::string> modelClasses; // {"PAN2"}
  std::string noOutputs;                 // "Prompt has no outputs (add a Video node)"
  std::string wrongTarget;               // "video must come from a PAN2 node"
  std::string oneNode;                   // "velmora runs one PAN2 node per prompt"
};

struct ModelNode {
  std::vector<std::string> saves;  // in numeric id order
  std::string id;
  const PromptNode* node = nullptr;
};

// Save nodes in numeric id order, each linked to the same model node.
ModelNode findModelNode(const Graph& graph, const SaveRule& rule);
std::vector<H3Plan::Output> outputsFor(const std::vector<std::string>& saves,
                                       const std::string& subfolder, const std::string& kind);
// The graph's node of that id when it has that class.
const PromptNode* nodeOfClass(const Graph& graph, const std::string& id, const std::string& classType);

}  // namespace server::plan

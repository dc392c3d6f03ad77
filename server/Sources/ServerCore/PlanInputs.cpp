/*
 * Reads values out of a graph for the planners and walks from its save nodes to the model node.
 * The converters return nothing for a value of the wrong kind, and NodeInputs turns that into a
 * thrown refusal naming its node. text and whole go through value, so a missing or linked input is
 * refused before its kind is looked at. optionalText and link go through find instead and return
 * nothing where the others would refuse. Node pointers handed out here point into the graph, which
 * must outlive them.
 */
#include "ServerCore/PlanInputs.hpp"

#include <algorithm>
#include <filesystem>

#include "ServerCore/NumericOrder.hpp"
#include "Support/NumberText.hpp"
#include "Support/Utf8Text.hpp"

namespace server::plan {
namespace {

// Takes a code point, not a byte: the byte 0xA0 also occurs inside letters such as "à" (C3 A0),
// which a test by byte would cut apart.
bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at i and its length; malformed bytes count as one non-space unit.
std::pair<uint32_t, size_t> codePointAt(const std::string& s, size_t i) {
  size_t next = i;
  uint32_t code = support::decodeUtf8(s, next);
  return {code, next - i};
}

// Start of the last code point ending at end.
size_t previousStart(const std::string& s, size_t end) {
  // Steps back over continuation bytes, three at most, since a UTF-8 code point has up to four
  // bytes. Needs end above 0, or the subtraction wraps around.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

void fail(const std::string& node, const std::string& message) { throw PromptError::node(node, message); }

std::optional<std::string> textOf(const JSONValue& value) {
  auto text = value.asString();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}
std::optional<double> numberOf(const JSONValue& value) { return value.asNumber(); }
std::optional<int64_t> wholeOf(const JSONValue& value) { return value.asInt(); }
std::optional<bool> boolOf(const JSONValue& value) { return value.asBool(); }
std::optional<Link> linkOf(const JSONValue& value) { return Link::from(value); }

std::string decimal(double value) { return support::formatDouble(value); }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    auto [code, length] = codePointAt(text, begin);
    if (!isWhiteSpace(code)) break;
    begin += length;
  }
  // Runs only down to begin, so text made of white space alone ends as an empty string.
  while (end > begin) {
    size_t start = previousStart(text, end);
    auto [code, length] = codePointAt(text, start);
    // In malformed text the code point found may stop short of end. For "a" followed by a stray
    // 0x80, decoding starts at "a" and covers one byte of two, so trimming stops and both bytes
    // stay.
    if (start + length != end || !isWhiteSpace(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isBlank(const std::string& text) { return trimmed(text).empty(); }

// Two dots are refused anywhere, even in "a..b.png", while a subfolder as in "sub/a.png" is
// accepted.
bool isSafeFileName(const std::string& name) {
  return !name.empty() && name.find("..") == std::string::npos && name.front() != '/' &&
         name.find('\0') == std::string::npos;
}

bool exists(const std::string& path) {
  // The overload with an error code does not throw on a file system error, so a path that can't be
  // examined counts as absent.
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::optional<std::string> existingInput(const Folders& folders, const std::string& name) {
  // Checked before the name is joined to the folder. The caller gets the same empty result for an
  // unsafe name and for a missing file.
  if (!isSafeFileName(name)) return std::nullopt;
  auto path = folders.inputPath(name);
  if (!path || !exists(*path)) return std::nullopt;
  return path;
}

const JSONValue* NodeInputs::find(const std::string& name) const {
  return node_->input(name);
}

const JSONValue& NodeInputs::value(const std::string& name) const {
  auto found = find(name);
  if (!found) fail(name + " is missing");
  if (linkOf(*found)) fail(name + " must be a value, not a link");
  return *found;
}

std::string NodeInputs::text(const std::string& name) const {
  auto text = textOf(value(name));
  // fail does not return, so the dereference below is reached only with a value.
  if (!text) fail(name + " must be text");
  return *text;
}

int64_t NodeInputs::whole(const std::string& name) const {
  auto whole = wholeOf(value(name));
  if (!whole) fail(name + " must be a whole number");
  return *whole;
}

std::optional<std::string> NodeInputs::optionalText(const std::string& name) const {
  auto found = find(name);
  return found ? textOf(*found) : std::nullopt;
}

std::optional<Link> NodeInputs::link(const std::string& name) const {
  auto found = find(name);
  return found ? linkOf(*found) : std::nullopt;
}

const PromptNode* nodeOfClass(const Graph& graph, const std::string& id, const std::string& classType) {
  auto found = graph.find(id);
  return found != graph.end() && found->second.classType == classType ? &found->second : nullptr;
}

ModelNode findModelNode(const Graph& graph, const SaveRule& rule) {
  ModelNode model;
  for (const auto& [id, node] : graph) {
    if (node.classType == rule.saveClass) model.saves.push_back(id);
  }
  // There is no node to blame here, so this refusal carries a message without a node id.
  if (model.saves.empty()) throw PromptError(rule.noOutputs);
  // The graph's map yields "10" before "2". Sorting fixes both the order of the outputs and which
  // save node is refused first.
  std::sort(model.saves.begin(), model.saves.end(), numeric);
  for (const auto& save : model.saves) {
    NodeInputs inputs(save, graph.at(save));
    auto link = inputs.link(rule.input);
    if (!link) inputs.fail(rule.input + " must be connected");
    auto target = graph.find(link->node);
    if (target == graph.end() ||
        std::find(rule.modelClasses.begin(), rule.modelClasses.end(), target->second.classType) ==
            rule.modelClasses.end()) {
      inputs.fail(rule.wrongTarget);
    }
    // The first save node sets the model and the later ones must agree. If save 3 links to node 7
    // and save 5 to node 8, the refusal falls on node 8, not on save 5.
    if (model.node && link->node != model.id) plan::fail(link->node, rule.oneNode);
    model.id = link->node;
    model.node = &target->second;
  }
  return model;
}

std::vector<H3Plan::Output> outputsFor(const std::vector<std::string>& saves,
                                       const std::string& subfolder, const std::string& kind) {
  std::vector<H3Plan::Output> outputs;
  for (const auto& save : saves) outputs.push_back(H3Plan::Output{save, subfolder, kind});
  return outputs;
}

}  // namespace server::plan

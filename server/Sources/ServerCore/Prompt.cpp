/*
 * Converts prompts between JSON and node structs, one node at a time in both directions. Inputs
 * stay as raw JSON values, and whether one is a link is decided only when Link::from is asked.
 * Members of a node other than its class, inputs and meta are not kept, so they do not come back
 * when the prompt is written.
 */
#include "ServerCore/Prompt.hpp"

#include "ServerCore/Unicode.hpp"

namespace server {

std::string PromptNode::title() const {
  if (meta) {
    // Each failed step falls through to the class type, but an empty title string is still
    // returned as the title.
    if (auto title = meta->get("title")) {
      if (auto text = title->asString()) return *text;
    }
  }
  return classType;
}

const JSONValue* PromptNode::input(std::string_view name) const {
  auto it = inputs.find(name);
  // The pointer leads into this node's own map, so it must not be used after the node is gone.
  return it == inputs.end() ? nullptr : &it->second;
}

PromptNode PromptNode::fromJSON(const JSONValue& value) {
  if (!value.asObject()) throw JSONError("a prompt node must be an object");
  auto classType = value.get("class_type");
  if (!classType || !classType->asString()) throw JSONError("class_type must be a string");
  auto inputs = value.get("inputs");
  if (!inputs || !inputs->asObject()) throw JSONError("inputs must be an object");
  PromptNode node{*classType->asString(), *inputs->asObject(), std::nullopt};
  // Dropping a null here means json() later leaves "_meta" out instead of writing null.
  if (auto meta = value.get("_meta"); meta && !meta->isNull()) node.meta = *meta;
  return node;
}

JSONValue PromptNode::json() const {
  JSONValue::Object out{{"class_type", classType}, {"inputs", JSONValue(inputs)}};
  if (meta) out.emplace("_meta", *meta);
  return JSONValue(std::move(out));
}

bool operator==(const PromptNode& a, const PromptNode& b) {
  // Inputs are wrapped as JSON values so that JSONValue's own equality decides, not the map's.
  return unicode::canonicallyEqual(a.classType, b.classType) && JSONValue(a.inputs) == JSONValue(b.inputs) &&
         a.meta == b.meta;
}

Prompt promptFromJSON(const JSONValue& value) {
  auto members = value.asObject();
  if (!members) throw JSONError("a prompt must be an object of nodes");
  Prompt prompt;
  for (const auto& [id, node] : *members) {
    try {
      prompt.emplace(id, PromptNode::fromJSON(node));
    } catch (const JSONError& error) {
      // Rethrown with the id in front, as in "node 7: inputs must be an object", because fromJSON
      // does not know which node it reads.
      throw JSONError("node " + id + ": " + error.what());
    }
  }
  return prompt;
}

JSONValue promptJSON(const Prompt& prompt) {
  JSONValue::Object out;
  for (const auto& [id, node] : prompt) out.emplace(id, node.json());
  return JSONValue(std::move(out));
}

std::optional<Link> Link::from(const JSONValue& value) {
  auto items = value.asArray();
  // ["4", 0] is a link; ["4"] and [4, 0] are not, and remain plain values to the caller.
  if (!items || items->size() != 2) return std::nullopt;
  auto node = (*items)[0].asString();
  auto slot = (*items)[1].asInt();
  if (!node || !slot) return std::nullopt;
  return Link{*node, *slot};
}

}  // namespace server

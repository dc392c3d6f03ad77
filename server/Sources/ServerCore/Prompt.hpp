#pragma once
// A graph prompt as clients post it: node id to node, each naming its class and giving its
// inputs, an input being a plain value or a link to another node's output slot.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ServerCore/JSONValue.hpp"

namespace server {

struct PromptNode {
  std::string classType;
  JSONValue::Object inputs;
  std::optional<JSONValue> meta;  // a JSON null "_meta" reads as none

  // meta.title when meta is an object whose "title" is a string, else the class type.
  std::string title() const;
  // A pointer to the input under `name`, or nullptr.
  const JSONValue* input(std::string_view name) const;

  // Throws JSONError when "class_type" or "inputs" is missing or of the wrong kind.
  static PromptNode fromJSON(const JSONValue& value);
  JSONValue json() const;

  friend bool operator==(const PromptNode& a, const PromptNode& b);
};

using Prompt = std::map<std::string, PromptNode>;

// Throws JSONError when the value is not an object or any node is unreadable.
Prompt promptFromJSON(const JSONValue& value);
JSONValue promptJSON(const Prompt& prompt);

struct Link {
  std::string node;
  int64_t slot = 0;

  // A link exactly for [string, whole number in the signed 64-bit range].
  static std::optional<Link> from(const JSONValue& value);

  friend bool operator==(const Link& a, const Link& b) { return a.node == b.node && a.slot == b.slot; }
  friend bool operator<(const Link& a, const Link& b) {
    return a.node != b.node ? a.node < b.node : a.slot < b.slot;
  }
};

}  // namespace server

template <>
struct std::hash<server::Link> {
  size_t operator()(const server::Link& link) const noexcept {
    size_t h = std::hash<std::string>()(link.node);
    return h ^ (std::hash<int64_t>()(link.slot) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

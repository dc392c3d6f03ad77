/*
 * Reads single fields out of a decoded JSON line without throwing on a wrong shape: find gives
 * end() on a value that is no object, so such a line reads like one without fields.
 */
#include "velmora/Worker/WorkerMessage.hpp"

namespace velmora {

std::optional<std::string> messageText(const WorkerMessage& message, const char* key) {
  auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::vector<std::string>> messageArgs(const WorkerMessage& message) {
  auto found = message.find("args");
  if (found == message.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(found->size());
  for (const auto& item : *found) {
    // One item that is no string rejects the whole list: ["a", 1] gives nullopt, while [] gives an
    // empty vector.
    if (!item.is_string()) return std::nullopt;
    args.push_back(item.get<std::string>());
  }
  return args;
}

std::string messageTypeText(const WorkerMessage& message) {
  auto found = message.find("type");
  if (found == message.end()) return "none";
  if (found->is_string()) return found->get<std::string>();
  // A list or an object may nest as deep as the line is long: never written out.
  if (found->is_array()) return "[...]";
  if (found->is_object()) return "{...}";
  return found->dump();
}

}  // namespace velmora

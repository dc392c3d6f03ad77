#pragma once
// One decoded input line of the worker: a JSON object of which only "type", "id" and "args"
// are read; a value of another JSON type counts as missing.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

using WorkerMessage = nlohmann::json;

std::optional<std::string> messageText(const WorkerMessage& message, const char* key);
// "args" when it is a list of texts.
std::optional<std::vector<std::string>> messageArgs(const WorkerMessage& message);
// The text form of "type" for the unknown-type error: the text itself, "none" when absent, the
// JSON of a number, boolean or null, and "[...]" or "{...}" for a list or an object.
std::string messageTypeText(const WorkerMessage& message);

}  // namespace velmora

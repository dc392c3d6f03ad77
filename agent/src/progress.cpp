/*
 * Turns one text message of the backend's WebSocket into step progress, a preview notice or a
 * stage. Each parser calls read for the type and data, checks that the message belongs to the
 * followed prompt, and then picks typed members with text and count. A message that doesn't fit
 * gives an empty result, not an exception. Nothing is kept between calls.
 */
#include "progress.hpp"

#include <algorithm>

#include "values.hpp"

namespace agent::comfy {
namespace {

struct Message {
  std::string type;
  ordered_json data;
};

std::optional<Message> read(const std::string& text) {
  ordered_json m;
  try {
    m = values::parse_ordered(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!m.is_object()) return std::nullopt;
  auto type = m.find("type");
  if (type == m.end() || !type->is_string()) return std::nullopt;
  auto data = m.find("data");
  // Data that is absent or not an object becomes an empty object, so the parsers can look up
  // members without testing for it again.
  return Message{type->get<std::string>(), data != m.end() && data->is_object() ? *data : ordered_json::object()};
}

// A JSON integer from 0 to 2^64 - 1: no float, no negative number, no numeric string.
std::optional<uint64_t> count(const ordered_json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // Parsed literals without a minus sign are stored as unsigned; the signed branch serves values
  // stored as signed integers, and refuses those below 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> text(const ordered_json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// False while no prompt is followed, and also when the message names no prompt.
bool for_followed(const ordered_json& data, const std::optional<std::string>& followed) {
  auto id = text(data, "prompt_id");
  return followed && id && *id == *followed;
}

}  // namespace

ordered_json Stage::json() const {
  ordered_json j;
  j["key"] = key;
  j["done"] = done;
  j["steps"] = steps;
  j["stages"] = stages;
  return j;
}

// Only "draft" and "upscale" show counts, so done 2 of steps 4 reads "upscale 2/4".
std::string Stage::detail() const {
  auto counts = std::to_string(done) + "/" + std::to_string(steps);
  if (key == "draft") return "rough draft " + counts;
  if (key == "decode") return "decoding";
  if (key == "smooth") return "smoothing";
  if (key == "upload") return "uploading";
  if (key == "prepare") return "preparing";
  if (key == "upscale") return "upscale " + counts;
  return key;
}

std::optional<Progress> parse_progress(const std::string& message, const std::optional<std::string>& followed) {
  auto m = read(message);
  if (!m || m->type != "progress") return std::nullopt;
  // Looser than the other two parsers: a progress message without a prompt_id string is accepted,
  // even before a prompt is followed. One that names a prompt must match.
  if (text(m->data, "prompt_id") && !for_followed(m->data, followed)) return std::nullopt;
  // A max of 0 is refused, which keeps the Progress rule that max is never 0 for code that divides
  // by it.
  auto value = count(m->data, "value"), max = count(m->data, "max");
  if (!value || !max || *max == 0) return std::nullopt;
  return Progress{*value, *max};
}

std::optional<PreviewNotice> parse_preview(const std::string& message, const std::optional<std::string>& followed) {
  auto m = read(message);
  if (!m || m->type != "velmora.preview" || !for_followed(m->data, followed)) return std::nullopt;
  auto filename = text(m->data, "filename");
  auto step = count(m->data, "step"), steps = count(m->data, "steps");
  auto width = count(m->data, "width"), height = count(m->data, "height");
  if (!filename || filename->empty() || !step || !steps || !width || !height || *width == 0 || *height == 0)
    return std::nullopt;
  // The node stays empty, which marks a preview file in OutputFile.
  OutputFile file{"", *filename, text(m->data, "subfolder").value_or(""), text(m->data, "type").value_or("output")};
  return PreviewNotice{std::move(file), *step, *steps, *width, *height};
}

std::optional<Stage> parse_stage(const std::string& message, const std::optional<std::string>& followed) {
  auto m = read(message);
  if (!m || m->type != "velmora.stage" || !for_followed(m->data, followed)) return std::nullopt;
  auto list = m->data.find("stages");
  if (list == m->data.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (auto& s : *list)
    if (s.is_string()) names.push_back(s.get<std::string>());
  auto key = text(m->data, "stage");
  // The current stage must be among the announced names, and this is tested before "upload" is
  // added. So "decode" with ["draft", "decode"] passes and yields ["draft", "decode", "upload"],
  // while "upload" with that same list is refused.
  if (!key || std::find(names.begin(), names.end(), *key) == names.end()) return std::nullopt;
  names.push_back("upload");
  return Stage{*key, std::move(names), count(m->data, "done").value_or(0), count(m->data, "steps").value_or(0)};
}

}  // namespace agent::comfy

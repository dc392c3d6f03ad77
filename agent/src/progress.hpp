#pragma once
// What the local backend's progress WebSocket says about the followed prompt: step progress,
// stages (job server only) and live preview notices, each read from one text message.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace agent::comfy {

struct Progress {
  uint64_t value = 0;
  uint64_t max = 1;  // never 0
  bool operator==(const Progress&) const = default;
};

struct Stage {
  std::string key;
  std::vector<std::string> stages;  // as announced, then "upload"
  uint64_t done = 0;
  uint64_t steps = 0;
  bool operator==(const Stage&) const = default;
  // {"key", "done", "steps", "stages"} in that order.
  ordered_json json() const;
  // The text shown for the stage: "rough draft 3/8", "decoding", ... or the key itself.
  std::string detail() const;
};

struct PreviewNotice {
  OutputFile file;
  uint64_t step = 0;
  uint64_t steps = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const PreviewNotice&) const = default;
};

// None for messages of another type, another prompt, or a shape that does not fit.
std::optional<Progress> parse_progress(const std::string& message, const std::optional<std::string>& followed);
std::optional<PreviewNotice> parse_preview(const std::string& message, const std::optional<std::string>& followed);
std::optional<Stage> parse_stage(const std::string& message, const std::optional<std::string>& followed);

}  // namespace agent::comfy

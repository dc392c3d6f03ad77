#pragma once
// The named sampling presets of Ideogram 4: step count and the schedule's location and scale.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ideogram4 {

struct Ideogram4Preset {
  int64_t steps = 0;
  double mu = 0;
  double std = 0;

  static const Ideogram4Preset turbo;
  static const Ideogram4Preset standard;  // named "default"
  static const Ideogram4Preset quality;

  // Exact, case-sensitive: "turbo", "default" or "quality".
  static std::optional<Ideogram4Preset> named(std::string_view name);
};

inline const Ideogram4Preset Ideogram4Preset::turbo{12, 0.5, 1.75};
inline const Ideogram4Preset Ideogram4Preset::standard{20, 0.0, 1.75};
inline const Ideogram4Preset Ideogram4Preset::quality{48, 0.0, 1.5};

inline std::optional<Ideogram4Preset> Ideogram4Preset::named(std::string_view name) {
  if (name == "turbo") return turbo;
  if (name == "default") return standard;
  if (name == "quality") return quality;
  return std::nullopt;
}

}  // namespace ideogram4

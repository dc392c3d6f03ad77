#pragma once
// The stage keys of every command's progress display. H3 video plans keep H3Stages' keys; the
// image, video, music and interpolation commands have short lists of their own. A worker step
// maps to the key of its sampling phase or, for the counted work of a stage (tiles, frames,
// chunks), to the key of the stage it is named after.
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/H3Plan.hpp"

namespace server {

struct RenderStages {
  // The ordered keys of the plan's stages; empty for a command without a display.
  static std::vector<std::string> list(const H3Plan& plan);
  // The key of a worker stage.
  static std::optional<std::string> key(const std::string& stage, const H3Plan& plan);
  // The key of a worker step's phase.
  static std::optional<std::string> stepKey(const std::string& phase, const H3Plan& plan);
};

}  // namespace server

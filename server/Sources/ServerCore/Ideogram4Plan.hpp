#pragma once
// Ideogram 4 graphs to "ideogram4" worker jobs; the prompt is a JSON caption.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::Ideogram4Plan {

extern const std::vector<std::string> modes;  // turbo, default, quality
inline constexpr int64_t maxBatch = 4;
extern const std::vector<std::string> files;

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::Ideogram4Plan

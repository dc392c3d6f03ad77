#pragma once
// MiniMax Music 3 graphs to "music3" worker jobs.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::Music3Plan {

inline constexpr int64_t maxDuration = 360;
extern const std::vector<std::string> files;

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::Music3Plan

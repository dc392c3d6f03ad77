#pragma once
// PAN 2 graphs to "pan2" worker jobs: text, or a first frame, to video.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::PAN2Plan {

inline constexpr int64_t maxFrames = 241;
extern const std::vector<std::string> files;

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::PAN2Plan

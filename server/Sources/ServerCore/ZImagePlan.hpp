#pragma once
// Z-Image Turbo graphs to "zimage" worker jobs.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::ZImagePlan {

inline constexpr int64_t maxBatch = 4;
extern const std::vector<std::string> files;

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::ZImagePlan

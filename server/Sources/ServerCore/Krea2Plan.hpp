#pragma once
// Krea 2 graphs to "krea2" worker jobs.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::Krea2Plan {

inline constexpr int64_t maxBatch = 4;
extern const std::vector<std::string> files;

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::Krea2Plan

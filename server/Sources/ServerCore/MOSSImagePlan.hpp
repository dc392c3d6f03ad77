#pragma once
// MOSS Image graphs to "moss-image" worker jobs.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::MOSSImagePlan {

extern const std::vector<std::string> checkpoints;  // base, sft
extern const std::vector<std::string> modes;        // quality, fast
inline constexpr int64_t maxBatch = 4;
extern const std::vector<std::string> shared;
// "diffusion_models/moss/moss_image_<c>_int8_convrot.safetensors".
std::string trevikCheckpoint(const std::string& checkpoint);

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::MOSSImagePlan

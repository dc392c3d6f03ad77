#pragma once
// Qwen-Image graphs to "qwen-image" worker jobs: text to image, or an edit of up to three
// reference pictures.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerCore/PlanInputs.hpp"

namespace server::QwenImagePlan {

inline constexpr int64_t maxBatch = 4;
inline constexpr int maxImages = 3;
// The DiT of the mode ("turbo" or "base"), the text encoder and the VAE.
std::vector<std::string> files(const std::string& mode);

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::QwenImagePlan

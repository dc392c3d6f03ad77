#pragma once
// H3 video graphs to "h3" worker jobs: the model and sampling options, the conditioning
// (references, frames, keyframes, poses, lipsync), the guide video and the refine pass.
#include <cstdint>

#include "ServerCore/PlanInputs.hpp"

namespace server::H3VideoPlan {

// H3 renders 17k + 5 frames: 5 below 5, else the smallest such count not below n.
int64_t frames(int64_t n);

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::H3VideoPlan

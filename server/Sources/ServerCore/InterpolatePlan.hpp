#pragma once
// InterpolateVideo graphs to "interpolate" worker jobs: an uploaded video re-timed by FILM.
#include <string>

#include "ServerCore/PlanInputs.hpp"

namespace server::InterpolatePlan {

inline const std::string file = "frame_interpolation/film_net_fp16.safetensors";

H3Plan make(const plan::Graph& graph, const Folders& folders);

}  // namespace server::InterpolatePlan

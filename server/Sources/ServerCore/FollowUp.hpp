#pragma once
// Follow-up renders of a finished H3 video job: a refine pass from its base latents, or 60 fps
// interpolation of its video.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServerCore/H3Plan.hpp"

namespace server::FollowUp {

// Appends the options and records them; "--interpolate-from" also writes into the run folder
// itself and drops the guide.
void apply(H3Plan& plan, const std::vector<std::string>& followUp);

// The file the follow-up reads and the words for when it is gone.
std::optional<std::pair<std::string, std::string>> source(const std::optional<std::vector<std::string>>& followUp);

}  // namespace server::FollowUp

#pragma once
// What the agent tells the backend about stitching: the stitch node class, offered when the
// media tools are present.
#include <string>
#include <vector>

namespace agent::stitch {

constexpr const char* kNodeClass = "TrevikStitch";

std::vector<std::string> with_stitch(std::vector<std::string> classes, bool available);

}  // namespace agent::stitch

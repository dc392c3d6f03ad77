#pragma once
// The shared-text diagnostic's self-check: a save, a load and every refusal on a tiny pair in a
// fresh temporary folder. Throws on the first expectation that fails; prints its PASS line.
#include <functional>
#include <string>

namespace velmora::H3SharedTextCheck {

void run(const std::function<void(const std::string&)>& say);

}  // namespace velmora::H3SharedTextCheck

#pragma once
// Small text and number rules of the job views.
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// Lines joined with single spaces, empty ones dropped; at most 240 user-perceived characters,
// the last an ellipsis when cut.
std::string shortenedPrompt(std::string_view text);
// The render's length in seconds at 24 fps, its frame count rounded up to 17k + 5.
double lengthSeconds(int64_t length);

}  // namespace server

#pragma once
// Which client-chosen prompt ids the server keeps: canonical lower-case UUID text only, the
// same shape as its own job ids (so an id is always safe inside a path).
#include <optional>
#include <string>
#include <string_view>

namespace server {

std::optional<std::string> suppliedPromptID(std::optional<std::string_view> id);
// 36 characters, 8-4-4-4-12, digits and a-f only.
bool isJobID(std::string_view id);

}  // namespace server

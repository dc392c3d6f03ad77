#pragma once
#include <string>
#include <string_view>

namespace mcp {

// The bytes with every ill-formed UTF-8 sequence (each maximal invalid subpart) replaced by
// U+FFFD; valid text comes back byte for byte.
std::string repairUtf8(std::string_view bytes);

}  // namespace mcp

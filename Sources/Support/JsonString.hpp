#pragma once
// JSON string literals for the writers that build JSON text by hand (records, configs): the
// escapes JSON requires and nothing more, so "/" and non-ASCII text stay readable.
#include <string>
#include <string_view>

namespace support {

// Appends text as a quoted JSON string; invalid UTF-8 becomes U+FFFD first.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);

}  // namespace support

#pragma once
// The one nesting bound of every JSON text the programs read from outside: the parser itself
// copes with any depth, but copying, comparing and writing a value recurse once per level.
#include <cstddef>
#include <string_view>

namespace support {

// The same bound as the server's JSON value.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the text opens more than `limit` arrays or objects inside one another (brackets
// inside strings do not count). Reads the bytes once; well-formed or not does not matter.
bool jsonNestsDeeper(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace support

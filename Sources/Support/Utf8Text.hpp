#pragma once
// UTF-8 text as the programs read it from pipes and files: ill-formed bytes repaired, prefixes
// cut between user-perceived characters (extended grapheme clusters).
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string repairUtf8(std::string_view bytes);
// The code point at `offset`, which moves past it; a maximal ill-formed subsequence gives
// U+FFFD and is skipped whole, as repairUtf8 replaces it. `offset` must be inside the text.
char32_t decodeUtf8(std::string_view text, std::size_t& offset);
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or truncations).
bool isValidUtf8(std::string_view bytes);
// The first `count` user-perceived characters of well-formed UTF-8 text.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace support

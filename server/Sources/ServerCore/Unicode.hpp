#pragma once
// The Unicode rules the server applies to outside text: canonical equality, user-perceived
// character counts, character properties and white space.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace server::unicode {

// Equal under canonical equivalence (a precomposed é equals e + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Extended grapheme clusters.
size_t graphemeCount(std::string_view text);
// The first `count` extended grapheme clusters.
std::string graphemePrefix(std::string_view text, size_t count);
// Calls `visit` with each extended grapheme cluster until it returns false; answers whether
// every call returned true.
bool forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit);

bool isAlphabetic(char32_t c);
// Has a Unicode numeric type (decimal, digit or numeric).
bool hasNumericType(char32_t c);
// Space separators (general category Zs) and tab: white space that is not a line break.
bool isHorizontalSpace(char32_t c);
// Removes horizontal space at both ends.
std::string trimHorizontalSpace(std::string_view text);

// Decodes the code point at `offset` and advances it; invalid bytes give U+FFFD.
char32_t decodeNext(std::string_view text, size_t& offset);

}  // namespace server::unicode

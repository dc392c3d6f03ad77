#pragma once
// The order of node ids and image names: character by character, except that runs of decimal
// digits compare by value ("2" before "10"). No locale, case-sensitive.
#include <string_view>

namespace server {

// True when `a` orders strictly before `b`; ids that differ only in leading zeros are equal.
bool numeric(std::string_view a, std::string_view b);
// -1, 0 or 1.
int numericCompare(std::string_view a, std::string_view b);

}  // namespace server

#pragma once
// UUIDs in canonical lower-case text form: random (v4) and name-based (v5, SHA-1).
#include <string>
#include <string_view>

#include "Support/Text.hpp"  // toLower, which callers use on these ids

namespace support {

std::string uuidV4();
// Name-based UUID of `name` in the namespace given in canonical text form.
std::string uuidV5(std::string_view namespaceUuid, std::string_view name);
// 8-4-4-4-12 hexadecimal digits, either case.
bool isCanonicalUuid(std::string_view text);

}  // namespace support

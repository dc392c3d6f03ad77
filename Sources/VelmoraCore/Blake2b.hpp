#pragma once
// BLAKE2b (RFC 7693) without key or salt, with a personalization field.
#include <cstdint>
#include <string_view>
#include <vector>

namespace core::Blake2b {

// digestSize 1...64 and person at most 16 bytes, else std::invalid_argument.
std::vector<uint8_t> hash(std::string_view message, int digestSize, std::string_view person = {});

}  // namespace core::Blake2b

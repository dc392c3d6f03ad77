#pragma once
// Bytes as text: two lower-case hexadecimal digits per byte (digests, keys).
#include <cstddef>
#include <string>

namespace support {

std::string hexText(const unsigned char* bytes, size_t size);

}  // namespace support

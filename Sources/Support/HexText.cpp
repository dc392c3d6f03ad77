/*
 * Writes bytes as text, high half first, so 0x0a becomes "0a" and zero bytes give an empty string.
 */
#include "Support/HexText.hpp"

namespace support {

std::string hexText(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace support

/*
 * Builds 16 bytes, from random data or from a SHA-1 digest, stamps the version and variant bits
 * into them and prints them through formatUuid. The name-based form first checks its namespace
 * with isCanonicalUuid, since its digit parsing relies on that layout.
 */
#include "Support/Uuid.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <random>
#include <stdexcept>

namespace support {
namespace {

using Bytes = std::array<unsigned char, 16>;

std::string formatUuid(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

std::string uuidV4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Taken when OpenSSL cannot deliver random bytes; each byte then comes from its own draw.
    std::random_device device;
    for (auto& x : b) x = static_cast<unsigned char>(device());
  }
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB
  // becomes 0x4B in the first and stays 0xAB in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return formatUuid(b);
}

std::string uuidV5(std::string_view namespaceUuid, std::string_view name) {
  if (!isCanonicalUuid(namespaceUuid)) throw std::invalid_argument("invalid namespace UUID");
  std::string input;
  for (size_t i = 0; i < namespaceUuid.size(); ++i) {
    if (namespaceUuid[i] == '-') continue;
    // Each group has an even number of digits, so a pair does not straddle a dash. Parsing to raw
    // bytes makes the letter case of the namespace irrelevant.
    input += static_cast<char>(hexValue(namespaceUuid[i]) * 16 + hexValue(namespaceUuid[i + 1]));
    ++i;
  }
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  Bytes b{};
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return formatUuid(b);
}

}  // namespace support

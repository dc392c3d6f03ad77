/*
 * Computes an unkeyed BLAKE2b digest in one call. hash folds the parameter block into the initial
 * state, feeds the message to compress in 128-byte blocks, and reads the digest from the final
 * state. compress fills a working vector from the state and constants, mixes the message words in,
 * and folds the result back.
 */
#include "VelmoraCore/Blake2b.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

namespace core::Blake2b {

namespace {

constexpr std::array<uint64_t, 8> kIV = {
    0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// n must lie in 1 to 63, as a shift by 64 is undefined.
uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Builds the word from its bytes, lowest first, so the result does not depend on the host's byte
// order.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

void compress(std::array<uint64_t, 8>& h, const uint8_t* block, uint64_t counter, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= counter;  // the high counter word stays zero below 2^64 bytes
  if (last) v[14] = ~v[14];
  for (int r = 0; r < 12; ++r) {
    // Rounds 10 and 11 reuse rows 0 and 1 of the ten-row table.
    const uint8_t* s = kSigma[r % 10];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::vector<uint8_t> hash(std::string_view message, int digestSize, std::string_view person) {
  if (digestSize < 1 || digestSize > 64)
    throw std::invalid_argument("Blake2b digest size must be 1...64");
  if (person.size() > 16) throw std::invalid_argument("Blake2b person must be at most 16 bytes");
  uint8_t param[64] = {};
  // The digest size enters the initial state, so a 32-byte digest is not the start of the 64-byte
  // one.
  param[0] = static_cast<uint8_t>(digestSize);
  param[2] = 1;  // fanout
  param[3] = 1;  // depth
  std::memcpy(param + 48, person.data(), person.size());
  std::array<uint64_t, 8> h{};
  for (int i = 0; i < 8; ++i) h[i] = kIV[i] ^ load64(param + 8 * i);

  const auto* data = reinterpret_cast<const uint8_t*>(message.data());
  size_t size = message.size();
  uint64_t counter = 0;
  // Strictly greater, so that a message of exactly 128 bytes is left for the final call, which
  // must carry the last flag. An empty message still compresses one zero block.
  while (size > 128) {
    counter += 128;
    compress(h, data, counter, false);
    data += 128;
    size -= 128;
  }
  uint8_t last[128] = {};
  std::memcpy(last, data, size);
  // The counter covers message bytes, not padding: 130 bytes are counted as 128, then 130.
  compress(h, last, counter + size, true);

  std::vector<uint8_t> digest(static_cast<size_t>(digestSize));
  // Takes each word lowest byte first: digest byte 9 is bits 8 to 15 of h[1].
  for (int i = 0; i < digestSize; ++i) digest[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return digest;
}

}  // namespace core::Blake2b

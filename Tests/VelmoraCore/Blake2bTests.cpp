/*
 * Checks Blake2b::hash against fixed digests of several lengths, with and without a person string,
 * and checks that arguments out of range are refused. Digests are compared as lower-case hex, so a
 * failure prints readable text.
 */
#include "VelmoraCore/Blake2b.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
// Two digits per byte, with a leading zero where needed, so 5 becomes "05". The buffer holds the
// two digits and the closing null.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}
// Gives the bytes 0 to n-1, repeated. With n at 256 each byte value occurs once per round, and the
// string contains null bytes.
std::string bytesUpTo(int n, int repeat) {
  std::string s;
  for (int r = 0; r < repeat; ++r)
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}
}  // namespace

TEST(Blake2b, MatchesReferenceDigests) {
  struct Case { std::string message; int size; std::string person; const char* digest; };
  // The lengths are spelled out because a literal taken as a C string would end at its first null
  // byte. The message is 8 + 4 + 5 = 17 bytes.
  const std::string seedMessage = std::string("\x2a\0\0\0\0\0\0\0", 8) + std::string("\5\0\0\0", 4) + "hello";
  const Case cases[] = {
      {"", 64, "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b"
       "903a685b1448b755d56f701afe9be2ce"},
      {"", 32, "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", 64, "",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
       "18d38aa8dbf1925ab92386edd4009923"},
      // 512 bytes: the last block is full, not an extra zero block.
      {bytesUpTo(256, 2), 8, "velmora-seed", "9766432207f4ad92"},
      {bytesUpTo(200, 1), 20, "0123456789abcdef", "d86e5b0045f78feef8fb732a1521b0cc825bfde3"},
      {seedMessage, 8, "music", "a01d8e24678666a3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(core::Blake2b::hash(c.message, c.size, c.person)), c.digest) << c.size << " " << c.person;
}

// The values lie just outside the range: 64 bytes and a 16-character person are accepted above, 65
// and 17 are refused here, and so is a digest of no bytes.
TEST(Blake2b, RefusesBadDigestSizeOrPerson) {
  EXPECT_THROW(core::Blake2b::hash("x", 0), std::invalid_argument);
  EXPECT_THROW(core::Blake2b::hash("x", 65), std::invalid_argument);
  EXPECT_THROW(core::Blake2b::hash("x", 8, std::string(17, 'p')), std::invalid_argument);
}

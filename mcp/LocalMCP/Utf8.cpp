/*
 * Walks the bytes one sequence at a time: sequenceLength() gives a positive length to copy or a
 * negative one to replace, and as it is never 0 the loop always moves on.
 */
#include "mcp/LocalMCP/Utf8.hpp"

namespace mcp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or of its longest valid prefix negated
// (at least 1) when it is ill-formed.
int sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4).
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) need = 2, lo = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) need = 2, hi = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) need = 3, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char c = at(i + k);
    unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (c < low || c > high) return -k;
  }
  return need + 1;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int n = sequenceLength(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // E2 82 41 fails at its third byte and gives -2: one U+FFFD stands for E2 82, and 41 is then
      // read afresh as "A".
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

}  // namespace mcp

/*
 * Walks both strings in step, comparing digit runs as numbers of unlimited length and other bytes
 * by their unsigned value.
 */
#include "ServerCore/NumericOrder.hpp"

namespace server {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int numericCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Leading zeros are skipped but the last digit stays, so "007" becomes "7" and "000" becomes
      // "0".
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      size_t li = ei - si, lj = ej - sj;
      // With the zeros gone a longer run is the larger number, so nothing is converted and nothing
      // can overflow.
      if (li != lj) return li < lj ? -1 : 1;
      int c = a.substr(si, li).compare(b.substr(sj, lj));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // When one string runs out first, the shorter one sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool numeric(std::string_view a, std::string_view b) { return numericCompare(a, b) < 0; }

}  // namespace server

#pragma once
// Text of `count` copies of `unit`, for the length limits counted in characters or clusters.
#include <cstddef>
#include <string>

inline std::string repeat(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

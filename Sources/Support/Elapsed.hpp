#pragma once
// Seconds on the steady clock since a start, for the timings a report prints.
#include <chrono>

namespace support {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace support

#pragma once
// The worker's two options: the memory budget and the floor of available memory, in GB of
// 10^9 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

inline constexpr const char* kWorkerUsage = "usage: velmora worker [--memory-gb N] [--floor-gb 8]";

struct WorkerOptions {
  std::optional<double> memoryGB;
  double floorGB = 8;

  // (flag, value) pairs; a later pair overrides an earlier one. Throws SmokeError with the
  // usage for another flag, a missing value, or a value that is no number of bytes.
  static WorkerOptions parse(const std::vector<std::string>& args);
};

// GB × 10^9 with the fraction dropped.
int64_t gigabytesToBytes(double gb);

}  // namespace velmora

#pragma once
// What the worker may spend: the first GPU's memory from nvidia-smi when there is one, else the
// machine's physical memory, which the device then shares (unified).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct DeviceMemory {
  int64_t budget = 0;  // bytes
  bool unified = true;
};

struct MemoryLimits {
  int64_t cacheLimit = 0;   // bytes the allocator may keep for reuse
  int64_t memoryLimit = 0;  // bytes past which an allocation fails
};

// Where the device probe reads the machine; tests replace both.
struct DeviceProbes {
  // Standard output of a successful `nvidia-smi --query-gpu=memory.total ...`, none otherwise.
  std::function<std::optional<std::string>()> gpuQuery;
  std::function<int64_t()> physicalMemory;
};

inline constexpr int64_t kMinimumLimit = 1'000'000'000;

DeviceProbes systemDeviceProbes();
// The first non-empty line, trimmed of spaces and tabs, as a decimal integer in MiB.
std::optional<int64_t> parseGpuMemoryMiB(std::string_view output);
// Logs one line when a too small GPU would leave no budget.
DeviceMemory deviceMemory(const DeviceProbes& probes,
                          const std::function<void(const std::string&)>& log);
// Cache 4 GB; memory = physical − floor − 8 GB, at least 1 GB (logged when clamped).
MemoryLimits unifiedMemoryLimits(int64_t physicalMemory, double floorGB,
                                 const std::function<void(const std::string&)>& log);

}  // namespace velmora

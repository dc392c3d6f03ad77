#pragma once
// The memory rules every model cache shares: room = budget − what is resident, and on unified
// memory no more than the machine's available memory less the floor.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int64_t kNoBudget = std::numeric_limits<int64_t>::max();
// The floor of single command runs: 8 GiB.
inline constexpr int64_t kCommandFloor = 8'589'934'592;

// MemAvailable of /proc/meminfo text, in bytes.
std::optional<int64_t> parseMemAvailable(std::string_view meminfo);
std::optional<int64_t> readMemAvailable(const std::filesystem::path& file = "/proc/meminfo");

// kNoBudget stands for unlimited room.
int64_t roomFor(int64_t budget, int64_t resident, bool unified, int64_t floor,
                std::optional<int64_t> available);

// A file's size from its attributes, 0 when they cannot be read.
int64_t fileBytes(const std::string& path);

}  // namespace velmora

/*
 * Turns flag and value pairs into the worker's memory limits and refuses numbers whose byte count
 * would not fit 64 bits.
 */
#include "velmora/Worker/WorkerOptions.hpp"

#include <cmath>

#include "Support/NumberText.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

// The cast is defined only for results within int64_t, the range parse tests with the same factor;
// 1.5 gives 1500000000.
int64_t gigabytesToBytes(double gb) { return static_cast<int64_t>(std::trunc(gb * 1e9)); }

WorkerOptions WorkerOptions::parse(const std::vector<std::string>& args) {
  WorkerOptions options;
  // An odd count means a flag without its value; past this test args[i + 1] exists for each even
  // i.
  if (args.size() % 2 != 0) throw SmokeError(kWorkerUsage);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    auto value = support::parseDecimal(args[i + 1]);
    // Byte counts must be finite 64-bit integers; 2^63 itself is out of range.
    if (!value || !std::isfinite(*value) || std::fabs(*value * 1e9) >= 9.2233720368547758e18) {
      throw SmokeError(kWorkerUsage);
    }
    if (args[i] == "--memory-gb") {
      options.memoryGB = *value;
    } else if (args[i] == "--floor-gb") {
      options.floorGB = *value;
    } else {
      throw SmokeError(kWorkerUsage);
    }
  }
  return options;
}

}  // namespace velmora

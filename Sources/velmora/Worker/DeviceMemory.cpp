/*
 * Works out how many bytes the worker may use. deviceMemory runs the GPU probe, reads its text
 * through parseGpuMemoryMiB and subtracts a reserve, or falls back to physical memory marked as
 * unified. unifiedMemoryLimits turns a physical memory size into the allocator's two limits. Both
 * raise a result that is too small to kMinimumLimit and log that they did.
 */
#include "velmora/Worker/DeviceMemory.hpp"

#include <cstdint>

#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/Memory.hpp"

namespace velmora {
namespace {

std::optional<std::string> queryNvidiaSmi() {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "nvidia-smi", "--query-gpu=memory.total",
                  "--format=csv,noheader,nounits"};
  options.stdinMode = support::StreamMode::null;
  options.stdoutMode = support::StreamMode::pipe;
  options.stderrMode = support::StreamMode::null;
  try {
    auto result = support::runProcess(options, {}, std::chrono::seconds(30));
    // A timeout after 30 seconds, a failing exit and an exception all end the same way, as no
    // reading, which sends deviceMemory to physical memory.
    if (result.timedOut || !result.status.success()) return std::nullopt;
    return result.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

DeviceProbes systemDeviceProbes() { return {queryNvidiaSmi, core::memory::physicalMemory}; }

std::optional<int64_t> parseGpuMemoryMiB(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // Moved on before the continue below, so an empty line cannot stall the loop. After the last
    // line start is size + 1, which ends it.
    start = end + 1;
    // Tested before trimming: a line of spaces alone is not skipped but yields no reading.
    if (line.empty()) continue;
    line = trimSpacesAndTabs(line);
    std::string_view digits = line;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // A sign with nothing after it is refused here too.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    auto mib = support::parseInt(line.front() == '+' ? line.substr(1) : line);
    // A total whose byte count would not fit is no reading at all.
    if (mib && (*mib > INT64_MAX / 1'048'576 || *mib < INT64_MIN / 1'048'576)) return std::nullopt;
    return mib;
  }
  return std::nullopt;
}

DeviceMemory deviceMemory(const DeviceProbes& probes,
                          const std::function<void(const std::string&)>& log) {
  std::optional<int64_t> mib;
  if (auto output = probes.gpuQuery()) mib = parseGpuMemoryMiB(*output);
  if (!mib) return {probes.physicalMemory(), true};
  // 24576 MiB is 25,769,803,776 bytes, which leaves 23,769,803,776. The product cannot overflow,
  // because parseGpuMemoryMiB refuses larger readings.
  int64_t budget = *mib * 1'048'576 - 2'000'000'000;
  if (budget < kMinimumLimit) {
    log("  memory: the GPU reports " + std::to_string(*mib) +
        " MiB, too little for a budget: using 1.0 GB");
    budget = kMinimumLimit;
  }
  return {budget, false};
}

MemoryLimits unifiedMemoryLimits(int64_t physicalMemory, double floorGB,
                                 const std::function<void(const std::string&)>& log) {
  // 64 GB of memory with an 8 GB floor gives 64 - 8 - 8 = 48 GB.
  auto limit = static_cast<int64_t>(static_cast<double>(physicalMemory) - floorGB * 1e9 - 8e9);
  if (limit < kMinimumLimit) {
    log("  memory: " + support::formatFixed(static_cast<double>(physicalMemory) / 1e9, 1) +
        " GB of memory less the " + support::formatFixed(floorGB, 1) +
        " GB floor and 8 GB leaves no room: limiting memory to 1.0 GB");
    limit = kMinimumLimit;
  }
  return {4'000'000'000, limit};
}

}  // namespace velmora

/*
 * Keeps one cap and one list of offending stages for the whole process. `set` derives the cache
 * size, records the cap and hands both limits to the engine; each `check` then reads the engine's
 * peak counter for the stage just finished and starts it afresh; `verdict` turns the collected
 * list into a single error at the end. Until `set` has stored a cap, `check` and `verdict` return
 * at once.
 */
#include "velmora/H3/H3MemoryCap.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "H3/H3ForwardRepeat.hpp"
#include "H3/H3Prompt.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3RenderStage.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render::MemoryCap {
namespace {

using H3Render::gb;

std::optional<int64_t> gBytes;
std::vector<std::string> gOver;

}  // namespace

// A 24 GB cap gives min(3, 2) = 2 GB of cache, and an 8 GB cap gives 1 GB.
int64_t cacheLimit(int64_t memoryBytes, const std::map<std::string, std::string>& environment) {
  if (memoryBytes < 1) throw SmokeError("positive memory cap required");
  auto override = environment.find("VELMORA_MLX_CACHE_GB");
  if (override == environment.end()) return std::min<int64_t>(memoryBytes / 8, 2'000'000'000);
  const auto v = support::parseDecimal(override->second);
  // NaN would slip through both comparisons, so finiteness is tested by itself.
  if (!v || !std::isfinite(*v) || *v < 0 || *v * 1e9 > static_cast<double>(memoryBytes) * 0.5) {
    throw SmokeError("VELMORA_MLX_CACHE_GB must be finite, nonnegative and at most half --memory-gb");
  }
  return static_cast<int64_t>(*v * 1e9);
}

void set(double gbValue) {
  const double bytesValue = gbValue * 1e9;
  // Written as a negated range test so that NaN is refused too; converting an out-of-range double
  // to int64_t is undefined.
  if (!(bytesValue < 0x1p63 && bytesValue > -0x1p63)) throw SmokeError("--memory-gb " + support::formatDouble(gbValue) + ": more bytes than a 64-bit count holds");
  const int64_t cap = static_cast<int64_t>(bytesValue);
  const auto environment = h3::processEnvironment();
  // May throw, so it runs before the cap or any engine limit changes.
  const int64_t cache = cacheLimit(cap, environment);
  gBytes = cap;
  core::memory::setMemoryLimit(cap);
  core::memory::setCacheLimit(cache);
  core::memory::resetPeakMemory();
  const nlohmann::json configuration{{"cache_bytes", core::memory::cacheLimit()},
                                     {"memory_bytes", core::memory::memoryLimit()},
                                     {"override", environment.count("VELMORA_MLX_CACHE_GB") > 0}};
  say("H3 memory configuration " + configuration.dump());
  say("memory cap: " + support::formatFixed(gbValue, 1) + " GB (ATen limit " + gb(static_cast<double>(cap)) +
      ", cache " + gb(static_cast<double>(core::memory::cacheLimit())) + ")");
}

void check(const std::string& label) {
  if (!gBytes) return;
  const double peak = static_cast<double>(core::memory::peakMemory());
  if (peak > static_cast<double>(*gBytes)) {
    gOver.push_back(label + " (" + gb(peak) + ")");
    say("  OVER CAP: " + label + " peaked at " + gb(peak) + ", over " + gb(static_cast<double>(*gBytes)));
  }
  // Without this reset one stage's peak would be charged to the next as well.
  core::memory::clearCache();
  core::memory::resetPeakMemory();
}

void verdict() {
  if (!gBytes) return;
  const std::string cap = gb(static_cast<double>(*gBytes));
  if (!gOver.empty()) {
    std::string list;
    for (const auto& stage : gOver) list += (list.empty() ? "" : ", ") + stage;
    throw h3::H3PromptError("over the " + cap + " cap: " + list);
  }
  say("memory cap: every stage stayed under " + cap);
}

std::optional<int64_t> bytes() { return gBytes; }
const std::vector<std::string>& over() { return gOver; }
void reset() {
  gBytes.reset();
  gOver.clear();
}
// Leaves the list of recorded stages alone, unlike `reset`.
void restoreBytes(std::optional<int64_t> bytes) { gBytes = bytes; }

}  // namespace velmora::H3Render::MemoryCap

#pragma once
// The memory cap of a command-line H3 render (--memory-gb): the engine's memory and cache
// limits set from it, each heavy stage's peak compared with it, and a closing verdict that
// fails the command when a stage went over. Process-wide and inert until `set`; a worker
// never sets it, so its checks do nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::H3Render::MemoryCap {

// The engine's buffer-cache size for a cap of `memoryBytes`: VELMORA_MLX_CACHE_GB's GB when the
// environment holds it (finite, not negative, at most half the cap), else min(cap / 8, 2 GB).
// Throws a SmokeError for a cap below one byte or a bad override.
int64_t cacheLimit(int64_t memoryBytes, const std::map<std::string, std::string>& environment);

// Caps the process at `gb` × 10^9 bytes (the engine's memory limit guides, it never fails an
// allocation), sizes the cache, resets the peak counter and prints the configuration. A cap
// whose bytes do not fit 64 bits or a bad override throws and changes nothing.
void set(double gb);
// After a stage: records and prints the stage when its peak went over the cap, then clears the
// cache and resets the peak. Nothing before `set`.
void check(const std::string& label);
// Throws H3PromptError listing the stages over the cap; else prints that every stage stayed
// under it. Nothing before `set`.
void verdict();

// The state: the cap once set, and the stages over it ("label (x.x GB)").
std::optional<int64_t> bytes();
const std::vector<std::string>& over();
// Back to inert with no stages recorded (tests).
void reset();
// The recorded cap put back as it was before a self-check set its own.
void restoreBytes(std::optional<int64_t> bytes);

}  // namespace velmora::H3Render::MemoryCap

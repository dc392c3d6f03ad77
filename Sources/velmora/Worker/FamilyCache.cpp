/*
 * Keeps a model cache's memory settings and decides from them whether a loaded DiT must make way
 * for a text encoder. configure supplies the values that room and needsRoom work with.
 */
#include "velmora/Worker/FamilyCache.hpp"

#include "Support/NumberText.hpp"
#include "VelmoraCore/Memory.hpp"

namespace velmora {

void FamilyCache::configure(bool keepModels, int64_t budgetBytes, int64_t floorBytes,
                            bool unifiedMemory) {
  keep = keepModels;
  budget = budgetBytes;
  floor = floorBytes;
  unified = unifiedMemory;
}

int64_t FamilyCache::room(int64_t resident) const {
  // Available memory is asked for only when the device shares the machine's memory.
  return roomFor(budget, resident, unified, floor, unified ? available() : std::nullopt);
}

nlohmann::json FamilyCache::modelsReport(nlohmann::json loaded) {
  return {{"loaded", std::move(loaded)},
          {"active_gb", static_cast<double>(core::memory::activeMemory()) / 1e9},
          {"cache_gb", static_cast<double>(core::memory::cacheMemory()) / 1e9}};
}

// Only decides and logs; on true the caller must do the unloading. Free memory exactly equal to
// the need is enough.
bool FamilyCache::needsRoom(int64_t ditBytes, int64_t need, const std::string& encoder,
                            const std::string& dit) const {
  int64_t free = room(ditBytes);
  if (free >= need) return false;
  log("  memory: " + encoder + " needs " + support::formatFixed(static_cast<double>(need) / 1e9, 1) +
      " GB, " + support::formatFixed(static_cast<double>(free) / 1e9, 1) +
      " GB free: unloading the " + dit);
  return true;
}

}  // namespace velmora

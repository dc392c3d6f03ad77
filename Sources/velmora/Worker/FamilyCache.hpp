#pragma once
// What every model family's cache shares: the four memory fields the creator sets, the room
// rule over them, and what the worker asks of a family (its report, whether it holds models,
// emptying it).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Worker/MemoryRules.hpp"

namespace velmora {

class FamilyCache {
 public:
  // Command-line values: nothing kept, no budget, an 8 GiB floor, not unified.
  bool keep = false;
  int64_t budget = kNoBudget;
  int64_t floor = kCommandFloor;
  bool unified = false;
  // The machine's available memory; tests replace it.
  std::function<std::optional<int64_t>()> available = [] { return readMemAvailable(); };
  // Where memory decisions are reported; prints the line by default.
  std::function<void(const std::string&)> log = say;

  virtual ~FamilyCache() = default;

  void configure(bool keepModels, int64_t budgetBytes, int64_t floorBytes, bool unifiedMemory);
  // The room rule for `resident` bytes held.
  int64_t room(int64_t resident) const;

  // The display name used in the worker's unloading lines ("Z-Image").
  virtual const char* familyName() const = 0;
  virtual bool holdsModels() const = 0;
  // Every entry emptied, releasing its models.
  virtual void empty() = 0;
  virtual nlohmann::json describe() const = 0;

 protected:
  // The report of the image and music caches: the loaded models' names and the engine's memory.
  static nlohmann::json modelsReport(nlohmann::json loaded);
  // Drops the DiT to fit an encoder when room < need; true when it must be dropped.
  bool needsRoom(int64_t ditBytes, int64_t need, const std::string& encoder,
                 const std::string& dit) const;
  template <typename Entry, typename Bytes>
  void dropForRoom(std::optional<Entry>& slot, Bytes&& ditBytes, int64_t need, const std::string& encoder,
                   const std::string& dit) const;
};

// The DiT slot's rule: an entry that `matches` the request is returned; otherwise the slot is
// emptied and the engine's cache cleared before `load` runs, so a failed load leaves the slot
// empty.
template <typename Entry, typename Matches, typename Load>
Entry& reuseOrReloadDiT(std::optional<Entry>& slot, Matches&& matches, Load&& load) {
  if (slot && matches(*slot)) return *slot;
  slot.reset();
  core::memory::clearCache();
  slot.emplace(load());
  return *slot;
}

// The same for a slot keyed by one text: `keyField` names the entry's key member.
template <typename Entry, typename Load>
Entry& reuseOrReloadDiT(std::optional<Entry>& slot, std::string Entry::*keyField,
                        const std::string& key, Load&& load) {
  return reuseOrReloadDiT(slot, [&](const Entry& entry) { return entry.*keyField == key; }, load);
}

// The decoder slot's rule: an entry that `matches` is returned; otherwise the new one loads
// first and only then replaces the old, so a failed load keeps the old entry.
template <typename Entry, typename Matches, typename Load>
Entry& reuseOrReplaceDecoder(std::optional<Entry>& slot, Matches&& matches, Load&& load) {
  if (slot && matches(*slot)) return *slot;
  Entry fresh = load();
  slot.reset();
  slot.emplace(std::move(fresh));
  return *slot;
}

template <typename Entry, typename Load>
Entry& reuseOrReplaceDecoder(std::optional<Entry>& slot, std::string Entry::*keyField,
                             const std::string& key, Load&& load) {
  return reuseOrReplaceDecoder(slot, [&](const Entry& entry) { return entry.*keyField == key; }, load);
}

// makeRoom's rule for a DiT slot: nothing while it is empty; otherwise, when `need` bytes do not
// fit beside the DiT's `ditBytes()`, the slot is emptied and the engine's cache cleared.
template <typename Entry, typename Bytes>
void FamilyCache::dropForRoom(std::optional<Entry>& slot, Bytes&& ditBytes, int64_t need,
                              const std::string& encoder, const std::string& dit) const {
  if (!slot || !needsRoom(ditBytes(*slot), need, encoder, dit)) return;
  slot.reset();
  core::memory::clearCache();
}

// One cached model: what it was loaded from and the model object, whose type lands with its
// family.
struct CachedModel {
  std::string key;
  int64_t bytes = 0;
  std::shared_ptr<void> model;
};

}  // namespace velmora

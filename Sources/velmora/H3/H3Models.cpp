/*
 * Holds at most one text encoder and one DiT, each stored with the key it was loaded under and its
 * size in bytes. A request with the same key gets the held model back; another key drops the old
 * model before loading the new one. Callers size a stage with `loadBytes`, make space with
 * `prepare`, fetch the model, and call `done`, which frees it unless `keep` is set. The sizes in
 * `loaded` feed `residentBytes`, and through it `freeBytes` and every eviction decision.
 */
#include "velmora/H3/H3Models.hpp"

#include <chrono>
#include <filesystem>

#include "Support/NumberText.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3TextEncoder.hpp"

namespace velmora {
namespace {

std::string gb(int64_t bytes) { return support::formatFixed(static_cast<double>(bytes) / 1e9, 1); }

}  // namespace

const char* H3Models::kindName(Kind kind) {
  return kind == Kind::textEncoder ? "text encoder" : "DiT";
}

H3Models::Loaders H3Models::defaultLoaders() {
  return {[](const std::string& checkpoint, bool stream) { return loadH3TextEncoder(checkpoint, stream); },
          loadH3DiT};
}

// Each part changes what gets loaded, so a DiT with another storage or plan path counts as a
// different model. A plan is told apart by its path alone, not by its contents.
std::string H3Models::ditKey(const std::string& checkpoint, core::Int8Storage storage,
                             const std::string& planPath) {
  return checkpoint + "|" + std::string(core::storageName(storage)) + "|" + planPath;
}

// Bytes a stage would still have to load: 0 when the same model is already held, else the
// checkpoint's file size. An encoder held in streaming mode has "|stream" in its key, so it does
// not match here and the full file size is returned.
int64_t H3Models::loadBytes(Kind kind, const std::string& checkpoint,
                            std::optional<core::Int8Storage> storage,
                            const std::optional<std::string>& planPath) const {
  std::string key = kind == Kind::textEncoder
                        ? checkpoint
                        : ditKey(checkpoint, storage.value_or(core::Int8Storage::int8), planPath.value_or(""));
  auto found = loaded.find(kind);
  if (found != loaded.end() && found->second.key == key) return 0;
  return fileBytes(checkpoint);
}

int64_t H3Models::residentBytes() const {
  int64_t sum = 0;
  for (const auto& [kind, entry] : loaded) sum += entry.bytes;
  return sum;
}

int64_t H3Models::freeBytes() const { return room(residentBytes()); }

// Evicts models the stage does not use, text encoder first, and stops as soon as `need` fits. Free
// space is measured again before each eviction, so the DiT stays if dropping the encoder was
// enough. Falling short at the end is only logged; the stage is not refused.
void H3Models::prepare(const std::string& stage, int64_t need, const std::set<Kind>& using_) {
  if (keep) log("  memory: " + stage + " needs " + gb(need) + " GB, " + gb(freeBytes()) + " GB free");
  for (Kind kind : {Kind::textEncoder, Kind::dit}) {
    if (using_.count(kind) || !loaded.count(kind)) continue;
    int64_t free = freeBytes();
    if (free >= need) break;
    log("  memory: " + stage + " needs " + gb(need) + " GB, " + gb(free) +
        " GB free: unloading the " + kindName(kind));
    evict(kind);
  }
  int64_t free = freeBytes();
  if (free < need) {
    log("  memory: " + stage + " needs " + gb(need) + " GB, only " + gb(free) + " GB free");
  }
}

H3Models::TextEncoder H3Models::textEncoder(const std::string& checkpoint, bool stream) {
  std::string key = stream ? checkpoint + "|stream" : checkpoint;
  auto found = loaded.find(Kind::textEncoder);
  if (found != loaded.end() && found->second.key == key) {
    return {std::static_pointer_cast<H3TextEncoderModel>(found->second.model), std::nullopt, 0};
  }
  // The old encoder leaves the cache before the new one is built, so the cache does not hold both.
  // If loading then throws, the slot stays empty.
  drop(Kind::textEncoder);
  auto model = loaders.textEncoder(checkpoint, stream);
  // Timing starts after construction, so `seconds` covers the weight reading only.
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = model->loadWeights();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loaded[Kind::textEncoder] = Loaded{key, bytes, model};
  return {model, stream ? std::nullopt : std::optional<int64_t>(bytes), seconds};
}

std::shared_ptr<H3DiTModel> H3Models::dit(const std::string& checkpoint,
                                          core::Int8Storage storage,
                                          const core::LowRankPlan* plan) {
  std::string key = ditKey(checkpoint, storage, plan ? plan->path : "");
  auto found = loaded.find(Kind::dit);
  if (found != loaded.end() && found->second.key == key) {
    auto model = std::static_pointer_cast<H3DiTModel>(found->second.model);
    // A reused model still carries state from its last render, which must be cleared before it is
    // handed out.
    if (model) model->resetForNewRender();
    return model;
  }
  drop(Kind::dit);
  auto model = loaders.dit(checkpoint, storage, plan);
  // The loader reports no byte count, so the checkpoint's file size serves as the DiT's resident
  // size.
  loaded[Kind::dit] = Loaded{key, fileBytes(checkpoint), model};
  return model;
}

void H3Models::done(Kind kind) {
  if (!keep) drop(kind);
}

// A resident encoder's bytes count as available, since loading another one replaces it. For a 20
// GB checkpoint the sum must reach 28 GB: 22 GB free plus 5 GB resident fails, 24 plus 5 passes.
bool H3Models::textEncoderFits(const std::string& checkpoint) const {
  if (budget == kNoBudget && !unified) return true;
  int64_t free = freeBytes();
  if (free == kNoBudget) return true;
  auto found = loaded.find(Kind::textEncoder);
  int64_t resident = found == loaded.end() ? 0 : found->second.bytes;
  return free + resident >= fileBytes(checkpoint) + 8'000'000'000;
}

// Erasing releases only the cache's own reference, so a model some caller still holds stays alive.
// Clearing the engine's cache comes second, once the freed buffers can be in it.
void H3Models::evict(Kind kind) {
  loaded.erase(kind);
  core::memory::clearCache();
}

void H3Models::drop(Kind kind) {
  if (loaded.count(kind)) evict(kind);
}

void H3Models::unload(Kind kind, const std::string& reason) {
  if (!loaded.count(kind)) return;
  log(std::string("  memory: unloading the ") + kindName(kind) + ": " + reason);
  drop(kind);
}

void H3Models::unloadAll() {
  drop(Kind::textEncoder);
  drop(Kind::dit);
}

// An absent budget or limit is reported as -1, because the sentinel itself would read as a huge
// size.
nlohmann::json H3Models::describe() const {
  auto models = nlohmann::json::array();
  for (const auto& [kind, entry] : loaded) {
    models.push_back({{"model", kindName(kind)}, {"gb", static_cast<double>(entry.bytes) / 1e9}});
  }
  int64_t free = freeBytes();
  return {{"loaded", std::move(models)},
          {"resident_gb", static_cast<double>(residentBytes()) / 1e9},
          {"active_gb", static_cast<double>(core::memory::activeMemory()) / 1e9},
          {"cache_gb", static_cast<double>(core::memory::cacheMemory()) / 1e9},
          {"budget_gb", budget == kNoBudget ? nlohmann::json(-1)
                                            : nlohmann::json(static_cast<double>(budget) / 1e9)},
          {"free_gb", free == kNoBudget ? nlohmann::json(-1)
                                        : nlohmann::json(static_cast<double>(free) / 1e9)}};
}

// Prefers the nvfp4 file, then int8. With neither on disk it still returns the nvfp4 path, so the
// result is never empty.
std::string H3Models::defaultTextEncoder(const std::string& modelsRoot) {
  std::string nvfp4 = modelsRoot + "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  std::string int8 = modelsRoot + "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  std::error_code error;
  if (std::filesystem::exists(nvfp4, error)) return nvfp4;
  if (std::filesystem::exists(int8, error)) return int8;
  return nvfp4;
}

}  // namespace velmora

/*
 * Reports and releases the two cached models, and gives up the DiT when a text encoder needs its
 * room.
 */
#include "velmora/ZImageModels.hpp"

#include "VelmoraCore/Memory.hpp"

namespace velmora {

bool ZImageModels::holdsModels() const { return transformer || decoder; }

void ZImageModels::empty() {
  transformer.reset();
  decoder.reset();
}

nlohmann::json ZImageModels::describe() const {
  auto loaded = nlohmann::json::array();
  if (transformer) loaded.push_back({{"model", "Z-Image DiT"}});
  if (decoder) loaded.push_back({{"model", "Flux1 VAE"}});
  return modelsReport(std::move(loaded));
}

void ZImageModels::makeRoom(const std::string& encoderPath) {
  if (!transformer) return;
  int64_t need = fileBytes(encoderPath) + 10'000'000'000;
  if (!needsRoom(fileBytes(transformer->path), need, "the text encoder", "DiT")) return;
  transformer.reset();
  // Comes after the reset: as long as the DiT is held, its memory cannot be given back.
  core::memory::clearCache();
}

}  // namespace velmora

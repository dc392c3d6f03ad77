/*
 * Reports on and empties the cached DiT and decoder, and can give up the DiT alone to make room
 * for the text encoder.
 */
#include "velmora/MOSSModels.hpp"

#include "VelmoraCore/Memory.hpp"

namespace velmora {

bool MOSSModels::holdsModels() const { return loadedDiT || decoder; }

void MOSSModels::empty() {
  loadedDiT.reset();
  decoder.reset();
}

nlohmann::json MOSSModels::describe() const {
  auto loaded = nlohmann::json::array();
  if (loadedDiT) loaded.push_back({{"model", "MOSS Image DiT"}});
  if (decoder) loaded.push_back({{"model", "Flux2 VAE (small)"}});
  return modelsReport(std::move(loaded));
}

void MOSSModels::makeRoom(const std::string& encoderPath) {
  if (!loadedDiT) return;
  // The encoder is counted as its file size plus 2 GB of headroom.
  int64_t need = fileBytes(encoderPath) + 2'000'000'000;
  if (!needsRoom(loadedDiT->bytes, need, "the text encoder", "DiT")) return;
  loadedDiT.reset();
  core::memory::clearCache();
}

}  // namespace velmora

/*
 * Keeps the DiT and the decoder in two independent optional slots that are reported and emptied
 * together, while makeRoom can give up the DiT alone.
 */
#include "velmora/Music3Models.hpp"

#include "VelmoraCore/Memory.hpp"

namespace velmora {

bool Music3Models::holdsModels() const { return loadedDiT || decoder; }

void Music3Models::empty() {
  loadedDiT.reset();
  decoder.reset();
}

nlohmann::json Music3Models::describe() const {
  auto loaded = nlohmann::json::array();
  if (loadedDiT) loaded.push_back({{"model", "MiniMax Music 3 DiT"}});
  if (decoder) loaded.push_back({{"model", "MiniMax Music 3 DAV"}});
  return modelsReport(std::move(loaded));
}

void Music3Models::makeRoom(const std::string& encoderPath) {
  if (!loadedDiT) return;
  // An encoder file of 10 GB, for example, gives a need of 15.5 GB.
  int64_t need = fileBytes(encoderPath) + 5'500'000'000;
  if (!needsRoom(loadedDiT->bytes, need, "the encoder", "DiT")) return;
  loadedDiT.reset();
  core::memory::clearCache();
}

}  // namespace velmora

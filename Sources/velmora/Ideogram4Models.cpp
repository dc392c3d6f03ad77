/*
 * Reports on and frees two model slots that fill and empty independently, and gives up the
 * larger-risk slot when a text encoder needs the memory.
 */
#include "velmora/Ideogram4Models.hpp"

#include "VelmoraCore/Memory.hpp"

namespace velmora {

bool Ideogram4Models::holdsModels() const { return dits || decoder; }

void Ideogram4Models::empty() {
  dits.reset();
  decoder.reset();
}

nlohmann::json Ideogram4Models::describe() const {
  auto loaded = nlohmann::json::array();
  if (dits) loaded.push_back({{"model", "Ideogram 4 DiTs"}});
  if (decoder) loaded.push_back({{"model", "Flux2 VAE"}});
  return modelsReport(std::move(loaded));
}

void Ideogram4Models::makeRoom(const std::string& encoderPath) {
  if (!dits) return;
  // The decoder is neither counted here nor dropped below.
  if (!needsRoom(dits->bytes, fileBytes(encoderPath) + 2'000'000'000, "the text encoder", "DiTs")) return;
  dits.reset();
  core::memory::clearCache();
}

}  // namespace velmora

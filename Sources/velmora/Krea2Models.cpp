/*
 * Keeps the family's loaded models in two optional slots and drops the DiT when the text encoder
 * needs its memory.
 */
#include "velmora/Krea2Models.hpp"

#include "VelmoraCore/Memory.hpp"

namespace velmora {

bool Krea2Models::holdsModels() const { return transformer || decoder; }

void Krea2Models::empty() {
  transformer.reset();
  decoder.reset();
}

nlohmann::json Krea2Models::describe() const {
  auto loaded = nlohmann::json::array();
  if (transformer) loaded.push_back({{"model", "Krea 2 DiT"}});
  if (decoder) loaded.push_back({{"model", "Wan 2.1 VAE"}});
  return modelsReport(std::move(loaded));
}

void Krea2Models::makeRoom(const std::string& encoderPath) {
  if (!transformer) return;
  // The key begins with the checkpoint path, so cutting at the first "|" gives the file to
  // measure; without a "|" the whole key is used.
  std::string path = transformer->key.substr(0, transformer->key.find('|'));
  int64_t need = fileBytes(encoderPath) + 3'000'000'000;
  if (!needsRoom(fileBytes(path), need, "the text encoder", "DiT")) return;
  transformer.reset();
  core::memory::clearCache();
}

}  // namespace velmora

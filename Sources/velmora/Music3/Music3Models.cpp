#include "velmora/Music3/Music3Models.hpp"

#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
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
  int64_t need = fileBytes(encoderPath) + 5'500'000'000;
  if (!needsRoom(loadedDiT->bytes, need, "the encoder", "DiT")) return;
  loadedDiT.reset();
  core::memory::clearCache();
}

const music3::Music3DiT& Music3Models::dit(const std::string& path, core::Int8Storage storage) {
  const std::string key = path + "|" + std::string(core::storageName(storage));
  if (loadedDiT && loadedDiT->key == key && loadedDiT->model) return *loadedDiT->model;
  loadedDiT.reset();
  core::memory::clearCache();
  auto model = std::make_shared<music3::Music3DiT>(path, storage);
  loadedDiT = DiT{key, fileBytes(path), model};
  return *model;
}

const music3::Music3DAV& Music3Models::dav(const std::string& path) {
  if (decoder && decoder->path == path && decoder->dav) return *decoder->dav;
  auto model = std::make_shared<music3::Music3DAV>(path);
  decoder = Decoder{path, model};
  return *model;
}

}  // namespace velmora

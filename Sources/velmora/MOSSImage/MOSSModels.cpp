/*
 * Holds the DiT and the VAE decoder in one slot each, loading a model when the slot's key does not
 * match the request. The text encoder is loaded elsewhere, so makeRoom is given its path and may
 * drop the DiT for it.
 */
#include "velmora/MOSSImage/MOSSModels.hpp"

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "MOSSImage/MOSSTransformer.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/ModelFiles.hpp"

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
  dropForRoom(loadedDiT, [](const DiT& d) { return d.bytes; }, fileBytes(encoderPath) + 2'000'000'000,
              "the text encoder", "DiT");
}

// The storage name is part of the key, so the same file asked for in another storage is loaded
// again. The returned reference points into the slot: do not keep it across empty, makeRoom or a
// call with another key.
const mossimage::MOSSTransformer& MOSSModels::dit(const std::string& path, core::Int8Storage storage) {
  const std::string key = path + "|" + std::string(core::storageName(storage));
  return *reuseOrReloadDiT(loadedDiT, &DiT::key, key, [&] {
            ModelFiles::require(path);
            auto model =
                core::loadModel<mossimage::MOSSTransformer>(path, mossimage::MOSSTransformer::Config{}, storage);
            return DiT{key, fileBytes(path), std::move(model)};
          }).model;
}

const flux2vae::Flux2VAEDecoder& MOSSModels::vae(const std::string& path) {
  return *reuseOrReplaceDecoder(decoder, &Decoder::path, path, [&] {
            ModelFiles::require(path);
            return Decoder{path, core::loadModel<flux2vae::Flux2VAEDecoder>(path, at::kHalf)};
          }).vae;
}

}  // namespace velmora

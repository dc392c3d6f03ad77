/*
 * Holds at most one DiT and one VAE decoder between renders, each under a key that joins its path
 * with its storage or dtype. Asking for the same file in another storage or dtype therefore counts
 * as a different model and loads it anew.
 */
#include "velmora/Krea2/Krea2Models.hpp"

#include "Krea2/Krea2Transformer.hpp"
#include "WanVAE/Wan21VAEDecoder.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/StoredTensor.hpp"
#include "velmora/Program/ModelFiles.hpp"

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
  // The key's text before its first "|" is the DiT's path.
  dropForRoom(transformer, [](const Transformer& t) { return fileBytes(t.key.substr(0, t.key.find('|'))); },
              fileBytes(encoderPath) + 3'000'000'000, "the text encoder", "DiT");
}

// The reference points into the cache: it must not be used after empty, makeRoom or a call with
// another key, any of which may free the model.
const krea2::Krea2Transformer& Krea2Models::dit(const std::string& path, core::Int8Storage storage) {
  const std::string key = path + "|" + std::string(core::storageName(storage));
  return *reuseOrReloadDiT(transformer, &Transformer::key, key, [&] {
            ModelFiles::require(path);
            return Transformer{key, core::loadModel<krea2::Krea2Transformer>(
                                        path, krea2::Krea2Transformer::Config{}, storage, at::kBFloat16)};
          }).model;
}

const wanvae::Wan21VAEDecoder& Krea2Models::vae(const std::string& path, at::ScalarType dtype) {
  const std::string key = path + "|" + std::string(core::dtypeName(dtype));
  return *reuseOrReplaceDecoder(decoder, &Decoder::key, key, [&] {
            ModelFiles::require(path);
            return Decoder{key, core::loadModel<wanvae::Wan21VAEDecoder>(path, dtype)};
          }).vae;
}

}  // namespace velmora

/*
 * Keeps one DiT and one decoder between jobs, each stored beside the key it was loaded for. The
 * accessors return references into these entries, so a caller must be done with them before empty,
 * makeRoom or a request under another key can drop the entry.
 */
#include "velmora/ZImage/ZImageModels.hpp"

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/StoredTensor.hpp"
#include "VelmoraCore/Memory.hpp"
#include "ZImage/ZImageTransformer.hpp"
#include "velmora/Program/ModelFiles.hpp"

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

// Only the DiT is offered up; the decoder stays. An encoder file of 8 * 10^9 bytes asks for 18 *
// 10^9.
void ZImageModels::makeRoom(const std::string& encoderPath) {
  dropForRoom(transformer, [](const Transformer& t) { return fileBytes(t.path); },
              fileBytes(encoderPath) + 10'000'000'000, "the text encoder", "DiT");
}

const zimage::ZImageTransformer& ZImageModels::dit(const std::string& path) {
  return *reuseOrReloadDiT(transformer, &Transformer::path, path, [&] {
            ModelFiles::require(path);
            return Transformer{path, core::loadModel<zimage::ZImageTransformer>(
                                         path, zimage::ZImageTransformer::Config{}, core::Int8Storage::int8,
                                         at::kBFloat16)};
          }).model;
}

const flux2vae::Flux2VAEDecoder& ZImageModels::vae(const std::string& path, at::ScalarType dtype) {
  // The dtype belongs in the key: with the path alone, a request for f32 would match a decoder
  // loaded in bf16.
  const std::string key = path + "|" + std::string(core::dtypeName(dtype));
  return *reuseOrReplaceDecoder(decoder, &Decoder::key, key, [&] {
            ModelFiles::require(path);
            return Decoder{key, core::loadModel<flux2vae::Flux2VAEDecoder>(path, dtype)};
          }).vae;
}

}  // namespace velmora

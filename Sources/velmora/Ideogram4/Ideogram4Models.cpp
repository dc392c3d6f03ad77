/*
 * Keeps the loaded Ideogram 4 models between uses in two independent slots, one for the pair of
 * transformers and one for the VAE decoder. Each loader hands a shared cache helper its slot, the
 * key the slot must match and a function that does the loading. Callers get references to what the
 * slots hold, so they must be done with them before a slot is emptied or reloaded.
 */
#include "velmora/Ideogram4/Ideogram4Models.hpp"

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/ModelFiles.hpp"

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

// Asks for the encoder's file size plus 2,000,000,000 bytes: a file of 9,000,000,000 bytes asks
// for 11,000,000,000. Only the DiTs are offered up; the decoder slot is not touched.
void Ideogram4Models::makeRoom(const std::string& encoderPath) {
  dropForRoom(dits, [](const DiTs& d) { return d.bytes; }, fileBytes(encoderPath) + 2'000'000'000,
              "the text encoder", "DiTs");
}

const Ideogram4Models::DiTs& Ideogram4Models::loadDiTs(const std::string& cond,
                                                       const std::string& uncond,
                                                       core::Int8Storage storage) {
  // The storage belongs in the key because the same two files loaded under another storage are a
  // different pair.
  const std::string key = cond + "|" + uncond + "|" + std::string(core::storageName(storage));
  return reuseOrReloadDiT(dits, &DiTs::key, key, [&] {
    auto load = [&](const std::string& path) {
      ModelFiles::require(path);
      return core::loadModel<ideogram4::Ideogram4Transformer>(path, ideogram4::Ideogram4Transformer::Config{},
                                                              storage, at::kBFloat16);
    };
    // Filled as a local, so a missing file or failed load throws before a half-filled pair is
    // returned.
    DiTs loaded;
    loaded.key = key;
    loaded.cond = load(cond);
    loaded.uncond = load(uncond);
    loaded.bytes = fileBytes(cond) + fileBytes(uncond);
    return loaded;
  });
}

const flux2vae::Flux2VAEDecoder& Ideogram4Models::vae(const std::string& path) {
  return *reuseOrReplaceDecoder(decoder, &Decoder::path, path, [&] {
            ModelFiles::require(path);
            return Decoder{path, core::loadModel<flux2vae::Flux2VAEDecoder>(path, at::kHalf)};
          }).vae;
}

}  // namespace velmora

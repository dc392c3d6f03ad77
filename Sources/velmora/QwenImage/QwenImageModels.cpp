/*
 * Keeps at most one DiT, one VAE decoder and one VAE encoder between requests, and loads a model
 * when the one held does not match what is asked for. The getters return references to models the
 * slots own, so a caller must not count on one after a later request for a different model or
 * after empty().
 */
#include "velmora/QwenImage/QwenImageModels.hpp"

#include <filesystem>

#include "QwenImage/QwenImageTransformer.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/StoredTensor.hpp"
#include "velmora/Program/ModelFiles.hpp"

namespace velmora {
namespace {

// The dtype is part of the key, so the same file in another dtype does not match the held entry.
std::string vaeKey(const std::string& path, at::ScalarType dtype) {
  return path + "|" + std::string(core::dtypeName(dtype));
}

}  // namespace

bool QwenImageModels::holdsModels() const { return transformer || decoder || encoder; }

void QwenImageModels::empty() {
  transformer.reset();
  decoder.reset();
  encoder.reset();
}

nlohmann::json QwenImageModels::describe() const {
  auto loaded = nlohmann::json::array();
  if (transformer) {
    loaded.push_back({{"model", "Qwen-Image DiT"},
                      {"file", std::filesystem::path(transformer->path).filename().string()}});
  }
  if (decoder) loaded.push_back({{"model", "Qwen-Image VAE"}});
  if (encoder) loaded.push_back({{"model", "Qwen-Image VAE encoder"}});
  return modelsReport(std::move(loaded));
}

void QwenImageModels::makeRoom(const std::string& encoderPath) {
  // The room asked for is the encoder file's size plus 4,000,000,000 bytes: a file of
  // 9,000,000,000 bytes asks for 13,000,000,000.
  dropForRoom(transformer, [](const Transformer& t) { return fileBytes(t.path); },
              fileBytes(encoderPath) + 4'000'000'000, "the text encoder", "DiT");
}

const qwenimage::QwenImageTransformer& QwenImageModels::dit(const std::string& path, core::Int8Storage storage) {
  // Path and storage must both match, since the same file loaded in another storage is a different
  // model in memory.
  const auto same = [&](const Transformer& t) { return t.path == path && t.storage == storage; };
  return *reuseOrReloadDiT(transformer, same, [&] {
            ModelFiles::require(path);
            return Transformer{path, storage,
                               core::loadModel<qwenimage::QwenImageTransformer>(
                                   path, qwenimage::QwenImageTransformerConfig{}, storage, at::kBFloat16)};
          }).model;
}

const qwenimage::QwenImageVAEDecoder& QwenImageModels::vae(const std::string& path, at::ScalarType dtype) {
  using Entry = Slot<qwenimage::QwenImageVAEDecoder>;
  const std::string key = vaeKey(path, dtype);
  // Key and model are built as one entry, so the key describes the weights beside it.
  return *reuseOrReplaceDecoder(decoder, &Entry::key, key, [&] {
            ModelFiles::require(path);
            return Entry{key, core::loadModel<qwenimage::QwenImageVAEDecoder>(path, dtype)};
          }).vae;
}

const qwenimage::QwenImageVAEEncoder& QwenImageModels::vaeEncoder(const std::string& path, at::ScalarType dtype) {
  using Entry = Slot<qwenimage::QwenImageVAEEncoder>;
  const std::string key = vaeKey(path, dtype);
  return *reuseOrReplaceDecoder(encoder, &Entry::key, key, [&] {
            ModelFiles::require(path);
            return Entry{key, core::loadModel<qwenimage::QwenImageVAEEncoder>(path, dtype)};
          }).vae;
}

}  // namespace velmora

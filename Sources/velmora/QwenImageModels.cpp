/*
 * Reports and releases the cached DiT, VAE decoder and VAE encoder, and unloads the DiT when a
 * text encoder needs its memory. An optional that holds a value counts as loaded.
 */
#include "velmora/QwenImageModels.hpp"

#include <filesystem>

#include "VelmoraCore/Memory.hpp"

namespace velmora {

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
  if (!transformer) return;
  // The encoder's file size plus 4 GB on top: a 9 GB file asks for 13 GB.
  int64_t need = fileBytes(encoderPath) + 4'000'000'000;
  if (!needsRoom(fileBytes(transformer->path), need, "the text encoder", "DiT")) return;
  transformer.reset();
  // Comes after the reset, so that memory the DiT gave back to the allocator can be released too.
  core::memory::clearCache();
}

}  // namespace velmora

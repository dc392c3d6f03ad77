#pragma once
// The Qwen-Image cache: the DiT, the VAE decoder and the VAE encoder of edit images.
#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace qwenimage {
class QwenImageTransformer;
class QwenImageVAEDecoder;
class QwenImageVAEEncoder;
}  // namespace qwenimage

namespace velmora {

class QwenImageModels : public FamilyCache {
 public:
  struct Transformer {
    std::string path;
    core::Int8Storage storage = core::Int8Storage::int8;
    std::shared_ptr<qwenimage::QwenImageTransformer> model;
  };
  // Keyed by the VAE path, "|" and the dtype's name.
  template <typename VAE>
  struct Slot {
    std::string key;
    std::shared_ptr<VAE> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<Slot<qwenimage::QwenImageVAEDecoder>> decoder;
  std::optional<Slot<qwenimage::QwenImageVAEEncoder>> encoder;

  void makeRoom(const std::string& encoderPath);
  // The bfloat16 DiT of this file and storage: cached, or loaded after the old one is dropped.
  const qwenimage::QwenImageTransformer& dit(const std::string& path, core::Int8Storage storage);
  // The VAE halves of this file in this dtype: cached, or loaded before they replace the old.
  const qwenimage::QwenImageVAEDecoder& vae(const std::string& path, at::ScalarType dtype);
  const qwenimage::QwenImageVAEEncoder& vaeEncoder(const std::string& path, at::ScalarType dtype);

  const char* familyName() const override { return "Qwen-Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

#pragma once
// The Z-Image cache: the DiT and the Flux 1 VAE decoder (read by the Flux 2 decoder class).
#include <ATen/core/ScalarType.h>

#include <memory>
#include <optional>
#include <string>

#include "velmora/Worker/FamilyCache.hpp"

namespace zimage {
class ZImageTransformer;
}
namespace flux2vae {
class Flux2VAEDecoder;
}

namespace velmora {

class ZImageModels : public FamilyCache {
 public:
  struct Transformer {
    std::string path;
    std::shared_ptr<zimage::ZImageTransformer> model;
  };
  struct Decoder {
    std::string key;  // the path, "|", the dtype's name
    std::shared_ptr<flux2vae::Flux2VAEDecoder> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<Decoder> decoder;

  // Drops the DiT when the text encoder and its 10 GB headroom would not fit beside it.
  void makeRoom(const std::string& encoderPath);
  // The DiT of this file: cached, or loaded with int8 storage in bfloat16.
  const zimage::ZImageTransformer& dit(const std::string& path);
  // The decoder of this file in this dtype: cached, or loaded before it replaces the old one.
  const flux2vae::Flux2VAEDecoder& vae(const std::string& path, at::ScalarType dtype);

  const char* familyName() const override { return "Z-Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

#pragma once
// The Krea 2 cache: the DiT and the Wan 2.1 VAE decoder.
#include <ATen/core/ScalarType.h>

#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace krea2 {
class Krea2Transformer;
}  // namespace krea2
namespace wanvae {
class Wan21VAEDecoder;
}  // namespace wanvae

namespace velmora {

class Krea2Models : public FamilyCache {
 public:
  struct Transformer {
    std::string key;  // the DiT path, "|", the storage's name
    std::shared_ptr<krea2::Krea2Transformer> model;
  };
  struct Decoder {
    std::string key;  // the VAE path, "|", the dtype's name
    std::shared_ptr<wanvae::Wan21VAEDecoder> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<Decoder> decoder;

  // Drops the DiT when the text encoder and its headroom would not fit beside it.
  void makeRoom(const std::string& encoderPath);
  // The bfloat16 DiT of this file and storage: cached, or loaded after the old one is dropped.
  const krea2::Krea2Transformer& dit(const std::string& path, core::Int8Storage storage);
  // The decoder of this file and dtype: cached, or loaded before it replaces the old one.
  const wanvae::Wan21VAEDecoder& vae(const std::string& path, at::ScalarType dtype);

  const char* familyName() const override { return "Krea 2"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

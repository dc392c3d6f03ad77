#pragma once
// The Qwen-Image cache: the DiT, the VAE decoder and the VAE encoder of edit images.
#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/FamilyCache.hpp"

namespace velmora {

class QwenImageModels : public FamilyCache {
 public:
  struct Transformer {
    std::string path;
    core::Int8Storage storage = core::Int8Storage::int8;
    std::shared_ptr<void> model;
  };
  struct VAE {
    std::string key;
    std::shared_ptr<void> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<VAE> decoder;
  std::optional<VAE> encoder;

  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "Qwen-Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

/*
 * Declares the cache with type-erased model handles, so that it can be included without the model
 * classes.
 */
#pragma once
// The Z-Image cache: the DiT and the Flux VAE decoder.
#include <memory>
#include <optional>
#include <string>

#include "velmora/FamilyCache.hpp"

namespace velmora {

class ZImageModels : public FamilyCache {
 public:
  struct Transformer {
    std::string path;
    // A shared_ptr<void> keeps the deleter it was created with, so the reset destroys the real
    // type; users must cast back to that type.
    std::shared_ptr<void> model;
  };
  struct Decoder {
    std::string key;
    std::shared_ptr<void> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<Decoder> decoder;

  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "Z-Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

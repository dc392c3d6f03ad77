#pragma once
// The Krea 2 cache: the DiT and the Wan 2.1 VAE decoder.
#include <memory>
#include <optional>
#include <string>

#include "velmora/FamilyCache.hpp"

namespace velmora {

class Krea2Models : public FamilyCache {
 public:
  struct Transformer {
    std::string key;  // the checkpoint path, then "|" and what else was asked for
    std::shared_ptr<void> model;
  };
  struct Decoder {
    std::string key;
    std::shared_ptr<void> vae;
  };
  std::optional<Transformer> transformer;
  std::optional<Decoder> decoder;

  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "Krea 2"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

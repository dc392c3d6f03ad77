#pragma once
// The MOSS Image cache: the DiT and the small Flux 2 VAE decoder.
#include <memory>
#include <optional>
#include <string>

#include "velmora/FamilyCache.hpp"

namespace velmora {

class MOSSModels : public FamilyCache {
 public:
  struct DiT {
    std::string key;
    int64_t bytes = 0;
    std::shared_ptr<void> model;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<void> vae;
  };
  std::optional<DiT> loadedDiT;
  std::optional<Decoder> decoder;

  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "MOSS Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

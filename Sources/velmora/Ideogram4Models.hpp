#pragma once
// The Ideogram 4 cache: the conditional and unconditional DiTs and the Flux 2 VAE decoder.
#include <memory>
#include <optional>
#include <string>

#include "velmora/FamilyCache.hpp"

namespace velmora {

class Ideogram4Models : public FamilyCache {
 public:
  struct DiTs {
    std::string key;
    int64_t bytes = 0;  // both files
    std::shared_ptr<void> cond, uncond;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<void> vae;
  };
  std::optional<DiTs> dits;
  std::optional<Decoder> decoder;

  // Drops the DiTs when the text encoder and its headroom would not fit beside them.
  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "Ideogram 4"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

#pragma once
// The MiniMax Music 3 cache: the DiT and the DAV audio decoder.
#include <memory>
#include <optional>
#include <string>

#include "velmora/FamilyCache.hpp"

namespace velmora {

class Music3Models : public FamilyCache {
 public:
  struct DiT {
    std::string key;
    int64_t bytes = 0;
    std::shared_ptr<void> model;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<void> dav;
  };
  std::optional<DiT> loadedDiT;
  std::optional<Decoder> decoder;

  // Drops the DiT when the code model and its headroom would not fit beside it.
  void makeRoom(const std::string& encoderPath);

  const char* familyName() const override { return "MiniMax Music 3"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

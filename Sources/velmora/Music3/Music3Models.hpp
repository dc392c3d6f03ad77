#pragma once
// The MiniMax Music 3 cache: the DiT and the DAV audio decoder.
#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace music3 {
class Music3DiT;
class Music3DAV;
}  // namespace music3

namespace velmora {

class Music3Models : public FamilyCache {
 public:
  struct DiT {
    std::string key;
    int64_t bytes = 0;
    std::shared_ptr<music3::Music3DiT> model;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<music3::Music3DAV> dav;
  };
  std::optional<DiT> loadedDiT;
  std::optional<Decoder> decoder;

  // Drops the DiT when the code model and its headroom would not fit beside it.
  void makeRoom(const std::string& encoderPath);
  // The DiT loaded under path + "|" + storage, loading it after dropping any other one.
  const music3::Music3DiT& dit(const std::string& path, core::Int8Storage storage);
  // The decoder of that path; a failed load keeps the previous one.
  const music3::Music3DAV& dav(const std::string& path);

  const char* familyName() const override { return "MiniMax Music 3"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

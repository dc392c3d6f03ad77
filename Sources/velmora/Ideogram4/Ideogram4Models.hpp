#pragma once
// The Ideogram 4 cache: the conditional and unconditional DiTs and the Flux 2 VAE decoder.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace ideogram4 {
class Ideogram4Transformer;
}  // namespace ideogram4
namespace flux2vae {
class Flux2VAEDecoder;
}  // namespace flux2vae

namespace velmora {

class Ideogram4Models : public FamilyCache {
 public:
  struct DiTs {
    std::string key;    // the conditional path, "|", the unconditional path, "|", the storage
    int64_t bytes = 0;  // both files
    std::shared_ptr<ideogram4::Ideogram4Transformer> cond, uncond;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<flux2vae::Flux2VAEDecoder> vae;
  };
  std::optional<DiTs> dits;
  std::optional<Decoder> decoder;

  // Drops the DiTs when the text encoder and its headroom would not fit beside them.
  void makeRoom(const std::string& encoderPath);
  // The pair for these files and storage: cached, or loaded (conditional first) in bfloat16.
  const DiTs& loadDiTs(const std::string& cond, const std::string& uncond, core::Int8Storage storage);
  // The float16 decoder of this file: cached, or loaded before it replaces the old one.
  const flux2vae::Flux2VAEDecoder& vae(const std::string& path);

  const char* familyName() const override { return "Ideogram 4"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;

  static int64_t fileBytes(const std::string& path) { return velmora::fileBytes(path); }
};

}  // namespace velmora

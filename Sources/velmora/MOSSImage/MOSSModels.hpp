#pragma once
// The MOSS Image cache: the DiT and the small Flux 2 VAE decoder.
#include <memory>
#include <optional>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace mossimage {
class MOSSTransformer;
}
namespace flux2vae {
class Flux2VAEDecoder;
}

namespace velmora {

class MOSSModels : public FamilyCache {
 public:
  struct DiT {
    std::string key;    // the path, "|", the storage's name
    int64_t bytes = 0;  // the file's size
    std::shared_ptr<mossimage::MOSSTransformer> model;
  };
  struct Decoder {
    std::string path;
    std::shared_ptr<flux2vae::Flux2VAEDecoder> vae;
  };
  std::optional<DiT> loadedDiT;
  std::optional<Decoder> decoder;

  void makeRoom(const std::string& encoderPath);
  // The transformer of this file and storage: cached, or loaded with the default configuration.
  const mossimage::MOSSTransformer& dit(const std::string& path, core::Int8Storage storage);
  // The float16 decoder of this file: cached, or loaded before it replaces the old one.
  const flux2vae::Flux2VAEDecoder& vae(const std::string& path);

  const char* familyName() const override { return "MOSS Image"; }
  bool holdsModels() const override;
  void empty() override;
  nlohmann::json describe() const override;
};

}  // namespace velmora

#pragma once
// The H3 model cache: the text encoder and the DiT, kept between worker jobs within the memory
// budget, or freed after their stage in a single command run.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace core {
struct LowRankPlan;
}

namespace velmora {

// What the cache needs of the H3 conditioner.
class H3TextEncoderModel {
 public:
  virtual ~H3TextEncoderModel() = default;
  // Reads every tensor into memory; the bytes read (0 when the text layers stream).
  virtual int64_t loadWeights() = 0;
};

// What the cache needs of the H3 diffusion transformer.
class H3DiTModel {
 public:
  virtual ~H3DiTModel() = default;
  // Clears what a render left in the model so that it starts as freshly loaded.
  virtual void resetForNewRender() = 0;
};

class H3Models : public FamilyCache {
 public:
  // In eviction order.
  enum class Kind { textEncoder, dit };
  using Loaded = CachedModel;

  // The model constructors; their errors pass to the caller unchanged.
  struct Loaders {
    std::function<std::shared_ptr<H3TextEncoderModel>(const std::string& checkpoint, bool stream)>
        textEncoder;
    std::function<std::shared_ptr<H3DiTModel>(const std::string& checkpoint,
                                              core::Int8Storage storage,
                                              const core::LowRankPlan* plan)>
        dit;
  };

  struct TextEncoder {
    std::shared_ptr<H3TextEncoderModel> model;
    std::optional<int64_t> loadedBytes;  // none when reused or streamed
    double seconds = 0;
  };

  std::map<Kind, Loaded> loaded;
  Loaders loaders = defaultLoaders();

  static const char* kindName(Kind kind);

  int64_t loadBytes(Kind kind, const std::string& checkpoint,
                    std::optional<core::Int8Storage> storage = std::nullopt,
                    const std::optional<std::string>& planPath = std::nullopt) const;
  void prepare(const std::string& stage, int64_t need, const std::set<Kind>& using_);
  TextEncoder textEncoder(const std::string& checkpoint, bool stream);
  std::shared_ptr<H3DiTModel> dit(const std::string& checkpoint, core::Int8Storage storage,
                                  const core::LowRankPlan* plan = nullptr);
  void done(Kind kind);
  int64_t residentBytes() const;
  int64_t freeBytes() const;
  bool textEncoderFits(const std::string& checkpoint) const;
  void drop(Kind kind);
  void unload(Kind kind, const std::string& reason);
  void unloadAll();

  const char* familyName() const override { return "H3"; }
  bool holdsModels() const override { return !loaded.empty(); }
  void empty() override { unloadAll(); }
  nlohmann::json describe() const override;

  static std::string defaultTextEncoder(const std::string& modelsRoot);
  static std::string ditKey(const std::string& checkpoint, core::Int8Storage storage,
                            const std::string& planPath);
  static std::optional<int64_t> memAvailable() { return readMemAvailable(); }
  // The H3 conditioner and transformer loaders.
  static Loaders defaultLoaders();

 private:
  void evict(Kind kind);
};

}  // namespace velmora

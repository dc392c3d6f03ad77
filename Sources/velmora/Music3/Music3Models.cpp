/*
 * Keeps one DiT and one audio decoder loaded between jobs and replaces them when another is asked
 * for. dit and dav pass a match test and a loader to the FamilyCache helpers, and makeRoom can
 * drop the DiT before the encoder loads.
 */
#include "velmora/Music3/Music3Models.hpp"

#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Program/ModelFiles.hpp"

namespace velmora {

bool Music3Models::holdsModels() const { return loadedDiT || decoder; }

void Music3Models::empty() {
  loadedDiT.reset();
  decoder.reset();
}

nlohmann::json Music3Models::describe() const {
  auto loaded = nlohmann::json::array();
  if (loadedDiT) loaded.push_back({{"model", "MiniMax Music 3 DiT"}});
  if (decoder) loaded.push_back({{"model", "MiniMax Music 3 DAV"}});
  return modelsReport(std::move(loaded));
}

void Music3Models::makeRoom(const std::string& encoderPath) {
  // The encoder is counted as its file size plus 5.5 GB of headroom.
  dropForRoom(loadedDiT, [](const DiT& d) { return d.bytes; }, fileBytes(encoderPath) + 5'500'000'000, "the encoder",
              "DiT");
}

const music3::Music3DiT& Music3Models::dit(const std::string& path, core::Int8Storage storage) {
  const std::string key = path + "|" + std::string(core::storageName(storage));
  // An entry without its model (a test's stand-in) loads as a miss.
  const auto same = [&](const DiT& d) { return d.key == key && d.model; };
  // The reference points into the cache entry, so a caller must not keep it past a reload,
  // makeRoom or empty.
  return *reuseOrReloadDiT(loadedDiT, same, [&] {
            ModelFiles::require(path);
            return DiT{key, fileBytes(path), std::make_shared<music3::Music3DiT>(path, storage)};
          }).model;
}

const music3::Music3DAV& Music3Models::dav(const std::string& path) {
  const auto same = [&](const Decoder& d) { return d.path == path && d.dav; };
  return *reuseOrReplaceDecoder(decoder, same, [&] {
            ModelFiles::require(path);
            return Decoder{path, std::make_shared<music3::Music3DAV>(path)};
          }).dav;
}

}  // namespace velmora

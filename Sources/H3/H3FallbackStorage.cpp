/*
 * Settles the storage of each projection from one switch looked up in an environment map. The
 * constructor reads the switch and rejects any storage but int8 while it is on, so later queries
 * answer from the two stored fields without checks. The process variant puts just that switch into
 * a map and takes the same constructor.
 */
#include "H3/H3FallbackStorage.hpp"

#include <cstdlib>

namespace h3 {
namespace {
constexpr const char* kSwitch = "VELMORA_H3_RESIDENT_FALLBACKS";
}

const char* H3FallbackStorage::rawValue(Projection p) {
  switch (p) {
    case Projection::qkv: return "qkv";
    case Projection::out: return "out";
    case Projection::fc1: return "fc1";
    case Projection::fc2: return "fc2";
  }
  return "";
}

std::optional<H3FallbackStorage::Projection> H3FallbackStorage::projection(const std::string& raw) {
  // The match is exact: "fc1" is found, "FC1" and an empty string give nullopt.
  for (Projection p : allCases)
    if (raw == rawValue(p)) return p;
  return std::nullopt;
}

H3FallbackStorage::ConfigurationError::ConfigurationError(core::Int8Storage storage)
    : std::runtime_error(std::string(kSwitch) + "=1 needs int8 storage, not " +
                         std::string(core::storageName(storage))) {}

H3FallbackStorage::H3FallbackStorage(const std::map<std::string, std::string>& environment,
                                     core::Int8Storage storage)
    : requested_(storage) {
  auto found = environment.find(kSwitch);
  enabled_ = found != environment.end() && found->second == "1";
  if (enabled_ && storage != core::Int8Storage::int8) throw ConfigurationError(storage);
}

H3FallbackStorage H3FallbackStorage::fromProcess(core::Int8Storage storage) {
  std::map<std::string, std::string> environment;
  // An unset variable stays out of the map: getenv then returns null, from which no std::string
  // can be built.
  if (const char* value = std::getenv(kSwitch)) environment[kSwitch] = value;
  return H3FallbackStorage(environment, storage);
}

core::Int8Storage H3FallbackStorage::storage(Projection p, bool mainBlock) const {
  if (enabled_ && mainBlock && (p == Projection::out || p == Projection::fc2))
    return core::Int8Storage::resident;
  return requested_;
}

}  // namespace h3

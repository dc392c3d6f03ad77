#pragma once
// Which storage each projection of an int8 H3 checkpoint gets: with the resident-fallback
// experiment on, every main block keeps `out` and `fc2` dense while `qkv` and `fc1` stay int8.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "VelmoraCore/Int8Storage.hpp"

namespace h3 {

class H3FallbackStorage {
 public:
  enum class Projection { qkv, out, fc1, fc2 };
  static constexpr Projection allCases[] = {Projection::qkv, Projection::out, Projection::fc1,
                                            Projection::fc2};
  static const char* rawValue(Projection p);
  static std::optional<Projection> projection(const std::string& raw);

  // The experiment switched on with a storage other than int8.
  struct ConfigurationError : std::runtime_error {
    explicit ConfigurationError(core::Int8Storage storage);
  };

  // On exactly when VELMORA_H3_RESIDENT_FALLBACKS is "1"; then the storage must be int8.
  H3FallbackStorage(const std::map<std::string, std::string>& environment, core::Int8Storage storage);
  // The same, from the process environment.
  static H3FallbackStorage fromProcess(core::Int8Storage storage);

  bool enabled() const { return enabled_; }
  core::Int8Storage requested() const { return requested_; }
  core::Int8Storage storage(Projection p, bool mainBlock) const;

 private:
  bool enabled_ = false;
  core::Int8Storage requested_;
};

}  // namespace h3

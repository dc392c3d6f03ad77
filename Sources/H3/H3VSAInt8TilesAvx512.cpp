// The INT8 attention's tile steps on sixteen AVX-512 lanes (_mm512_ forms through Lanes16).
#include "VelmoraCore/Compute/Avx512.hpp"

#define LANES_TARGET AVX512_TARGET
#include "H3/H3VSAInt8TilesLanes.hpp"

namespace h3::vsatiles {

const Lanes& lanesAvx512() {
  static const Lanes k{statsLanes<core::Lanes16>, quantLanes<core::Lanes16>};
  return k;
}

}  // namespace h3::vsatiles

// The INT8 attention's tile steps on eight AVX2 lanes (built without FMA contraction).
#include "VelmoraCore/Compute/Avx2.hpp"

#define LANES_TARGET AVX2_TARGET
#include "H3/H3VSAInt8TilesLanes.hpp"

namespace h3::vsatiles {

const Lanes& lanesAvx2() {
  static const Lanes k{statsLanes<core::Lanes8>, quantLanes<core::Lanes8>};
  return k;
}

}  // namespace h3::vsatiles

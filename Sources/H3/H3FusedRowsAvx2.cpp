// The fused rows on eight AVX2 lanes (built without FMA contraction: each step rounds on its own).
#include "VelmoraCore/Compute/Avx2.hpp"

#define LANES_TARGET AVX2_TARGET
#include "H3/H3FusedRowsLanes.hpp"

namespace h3::fusedrows {

const Kernels& lanesAvx2() {
  static const Kernels k = kernelsOf<core::Lanes8>();
  return k;
}

}  // namespace h3::fusedrows

// The fused rows on sixteen AVX-512 lanes (_mm512_ forms through Lanes16).
#include "VelmoraCore/Compute/Avx512.hpp"

#define LANES_TARGET AVX512_TARGET
#include "H3/H3FusedRowsLanes.hpp"

namespace h3::fusedrows {

const Kernels& lanesAvx512() {
  static const Kernels k = kernelsOf<core::Lanes16>();
  return k;
}

}  // namespace h3::fusedrows

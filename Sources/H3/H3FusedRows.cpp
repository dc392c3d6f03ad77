/*
 * Forwards each row call to the AVX-512 or AVX2 loop table, looked up again on every call; both
 * tables must give the same bits, so the choice affects speed alone.
 */
#include "H3/H3FusedRows.hpp"

#include "VelmoraCore/Compute/CpuClass.hpp"

namespace h3::fusedrows {
namespace {

// Anything below avx512 gets the AVX2 table unchecked, so available() has to be true first.
const Kernels& lanes() {
  return core::cpuClassAtLeast(core::CpuClass::avx512) ? lanesAvx512() : lanesAvx2();
}

}  // namespace

bool available() { return core::cpuClassAtLeast(core::CpuClass::avx2); }

void modulate(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift, c10::BFloat16* out,
              int64_t width) {
  lanes().modulate(n, scale, shift, out, width);
}

void swiglu(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out,
            int64_t width) {
  lanes().swiglu(a, b, silu, out, width);
}

void rope(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin, c10::BFloat16* out, int64_t half,
          int64_t d) {
  lanes().rope(x, cos, sin, out, half, d);
}

}  // namespace h3::fusedrows

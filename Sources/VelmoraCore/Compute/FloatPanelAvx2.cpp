// The float32 panel product's kernel on AVX2 and FMA: 6 x 16 micro tiles (12 sums in registers)
// and 8 x 8 transposes.
#include <immintrin.h>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/FloatPanelLanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace core::detail::panels {
namespace {

struct Avx2 {
  using V = __m256;
  static constexpr int kLanes = 8;
  static constexpr int kVectors = 2;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static void transpose(V (&r)[8]) { avx2::transpose8(r); }
};

}  // namespace
}  // namespace core::detail::panels

#include "VelmoraCore/Compute/FloatPanelKernel.hpp"

#pragma GCC pop_options

namespace core::detail::panels {

const PanelLanes& avx2Lanes() {
  // Tile blocks of 64 outputs; a tile's block of 256 steps (16 KiB) stays in the first-level cache.
  using K = Kernel<Avx2>;
  static const PanelLanes lanes{"avx2", K::kNr, Avx2::kLanes, 4, 256, &K::micro, &K::transposeIntoTile};
  return lanes;
}

}  // namespace core::detail::panels

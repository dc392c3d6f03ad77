// The float32 panel product's kernel on AVX2 and FMA: 6 x 16 micro tiles (12 sums in registers)
// and 8 x 8 transposes.
#include <immintrin.h>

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
  static void transpose(V (&r)[8]) {
    V t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
      u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
      u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
      r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
  }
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

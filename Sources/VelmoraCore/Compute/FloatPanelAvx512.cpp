// The float32 panel product's kernel on AVX-512 F: 6 x 64 micro tiles (24 sums in registers) and
// 16 x 16 transposes, the AVX2 form's code at twice the width.
#include <immintrin.h>

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/FloatPanelLanes.hpp"

#pragma GCC push_options
AVX512_TARGET_PRAGMA("avx512f,avx512bw")

namespace core::detail::panels {
namespace {

struct Avx512 {
  using V = __m512;
  static constexpr int kLanes = 16;
  static constexpr int kVectors = 4;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static void transpose(V (&r)[16]) {
    __m512i w[16];
    for (int i = 0; i < 16; ++i) w[i] = _mm512_castps_si512(r[i]);
    avx512::transpose16(w);
    for (int i = 0; i < 16; ++i) r[i] = _mm512_castsi512_ps(w[i]);
  }
};

}  // namespace
}  // namespace core::detail::panels

#include "VelmoraCore/Compute/FloatPanelKernel.hpp"

#pragma GCC pop_options

namespace core::detail::panels {

const PanelLanes& avx512Lanes() {
  // Tile blocks of 128 outputs; a tile's block of 128 steps (32 KiB) stays in the first-level cache.
  using K = Kernel<Avx512>;
  static const PanelLanes lanes{"avx512", K::kNr, Avx512::kLanes, 2, 128, &K::micro, &K::transposeIntoTile};
  return lanes;
}

}  // namespace core::detail::panels

#pragma once
// 2^x as the INT8 attention's softmax takes it for its 8-bit probabilities, in a scalar and an
// 8-lane form of one sequence of IEEE operations (the same bits), the libm form of its rescale
// steps, and the softmax's constants, for every kernel path.
// Every multiply-add here is an explicit fused step, so no contraction setting changes a bit.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "VelmoraCore/Compute/Avx2.hpp"

namespace h3::vsakernel {

constexpr float kLog2of255 = 7.994353436858858f;
constexpr float kInvSqrtD = 0.08838834764831845f, kLog2e = 1.4426950408889634f;
// 2^f on [0, 1): the Taylor terms of e^(f ln 2) up to the fifth.
constexpr float kExp2C1 = 0.693147180559945f, kExp2C2 = 0.240226506959101f, kExp2C3 = 0.0555041086648216f,
                kExp2C4 = 0.00961812910762848f, kExp2C5 = 0.00133335581464284f;

// y = 2^x lane by lane through libm, as the portable kernel's running-maximum steps take it.
template <int Lanes>
inline void exp2Lanes(const float* x, float* y) {
  for (int i = 0; i < Lanes; ++i) y[i] = std::exp2(x[i]);
}

inline float exp2Scalar(float x) {
  x = x > -126.0f ? x : -126.0f;
  x = x < 126.0f ? x : 126.0f;
  const float xi = std::floor(x);
  const float f = x - xi;
  float p = std::fma(f, kExp2C5, kExp2C4);
  p = std::fma(p, f, kExp2C3);
  p = std::fma(p, f, kExp2C2);
  p = std::fma(p, f, kExp2C1);
  p = std::fma(p, f, 1.0f);
  const int32_t bits = (static_cast<int32_t>(xi) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

AVX2_TARGET inline __m256 exp2Vector(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-126.0f));
  x = _mm256_min_ps(x, _mm256_set1_ps(126.0f));
  const __m256 xi = _mm256_floor_ps(x);
  const __m256 f = _mm256_sub_ps(x, xi);
  __m256 p = _mm256_fmadd_ps(f, _mm256_set1_ps(kExp2C5), _mm256_set1_ps(kExp2C4));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kExp2C3));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kExp2C2));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kExp2C1));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(xi), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// The 8-bit probabilities of eight rows at one key: clamp(rint(2^(s sf + kb)), 0, 255).
AVX2_TARGET inline __m256i probabilities8(__m256i s, __m256 sf, __m256 kb) {
  const __m256 x = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), sf, kb);
  __m256 r = _mm256_round_ps(exp2Vector(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  r = _mm256_max_ps(r, _mm256_setzero_ps());
  r = _mm256_min_ps(r, _mm256_set1_ps(255.0f));
  return _mm256_cvtps_epi32(r);
}

}  // namespace h3::vsakernel

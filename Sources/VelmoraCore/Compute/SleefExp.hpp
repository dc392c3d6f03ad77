#pragma once
// SLEEF's single-precision exp (ATen's vector exp), step by step on one value and on 8 AVX2
// lanes, so that kernels which stand in for ATen's vector loops keep their bits on every class.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "VelmoraCore/Compute/Avx2.hpp"

namespace core::detail {

// 1 / ln 2, ln 2 in two parts, the polynomial from the highest power.
constexpr float kLog2e = 1.442695040888963407359924681001892137426645954152985934135449406931f;
constexpr float kLn2Hi = 0.693145751953125f;
constexpr float kLn2Lo = 1.428606765330187045e-06f;
constexpr float kExpPoly[6] = {0.000198527617612853646278381f, 0.00139304355252534151077271f,
                               0.00833336077630519866943359f,  0.0416664853692054748535156f,
                               0.166666671633720397949219f,    0.5f};

inline float powerOfTwo(int32_t q) {
  const uint32_t bits = static_cast<uint32_t>(q + 0x7f) << 23;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

// q = rint(d / ln 2), d - q ln 2 in two fused steps, a degree-6 polynomial, times 2^q in two
// factors; 0 below -104 and infinity above 100.
inline float sleefExp(float d) {
  if (std::isnan(d)) return d;
  if (d < -104.0f) return 0.0f;
  if (d > 100.0f) return std::numeric_limits<float>::infinity();
  const int32_t q = static_cast<int32_t>(std::nearbyint(d * kLog2e));
  const float qf = static_cast<float>(q);
  float s = std::fma(qf, -kLn2Hi, d);
  s = std::fma(qf, -kLn2Lo, s);
  float u = kExpPoly[0];
  for (int i = 1; i < 6; ++i) u = std::fma(u, s, kExpPoly[i]);
  u = 1.0f + std::fma(s * s, u, s);
  const int32_t half = q >> 1;
  return u * powerOfTwo(half) * powerOfTwo(q - half);
}

AVX2_TARGET inline __m256 powerOfTwo8(__m256i q) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(0x7f)), 23));
}

// sleefExp on 8 lanes (a NaN lane gives some number: callers whose result a NaN input decides
// anyway need not mask it).
AVX2_TARGET inline __m256 sleefExp8(__m256 d) {
  const __m256i q = _mm256_cvtps_epi32(_mm256_mul_ps(d, _mm256_set1_ps(kLog2e)));
  const __m256 qf = _mm256_cvtepi32_ps(q);
  __m256 s = _mm256_fmadd_ps(qf, _mm256_set1_ps(-kLn2Hi), d);
  s = _mm256_fmadd_ps(qf, _mm256_set1_ps(-kLn2Lo), s);
  __m256 u = _mm256_set1_ps(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) u = _mm256_fmadd_ps(u, s, _mm256_set1_ps(kExpPoly[i]));
  u = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(avx2::mulApart(s, s), u, s));
  const __m256i half = _mm256_srai_epi32(q, 1);
  u = _mm256_mul_ps(avx2::mulApart(u, powerOfTwo8(half)), powerOfTwo8(_mm256_sub_epi32(q, half)));
  u = _mm256_andnot_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-104.0f), _CMP_LT_OQ), u);
  return _mm256_blendv_ps(u, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                          _mm256_cmp_ps(_mm256_set1_ps(100.0f), d, _CMP_LT_OQ));
}

}  // namespace core::detail

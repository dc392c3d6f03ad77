// The w8a8 activation codes' steps; the AVX2 loops give the scalar loops' values.
#include "VelmoraCore/Compute/Int8ActivationCodes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace core::int8 {
namespace {

// The codes of the whole eights of a span, narrowed(x / divisor) to the nearest integer (ties to
// even) within -128...127, NaN kept, where x's dtype narrows as bfloat16 or not at all; returns
// how many it made.
AVX2_TARGET int64_t codesAvx2(const float* x, int64_t n, float divisor, bool bf16, float* out) {
  const __m256 d = _mm256_set1_ps(divisor), lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    __m256 v = _mm256_div_ps(_mm256_loadu_ps(x + i), d);
    if (bf16) v = avx2::roundBfloat16x8(v);
    v = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, lo), hi);
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(clamped, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
  }
  return whole;
}

// The largest magnitude of the whole eights of x[0, n), NaN when any of them is; `done` gets how
// many it read.
AVX2_TARGET float peakAvx2(const float* x, int64_t n, int64_t& done) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peak = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
  done = n / 8 * 8;
  for (int64_t i = 0; i < done; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    peak = _mm256_max_ps(peak, _mm256_and_ps(v, magnitude));
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }
  return _mm256_movemask_ps(nan) ? std::numeric_limits<float>::quiet_NaN() : avx2::max8(peak);
}

float narrowed(float v, at::ScalarType type) {
  return type == at::kBFloat16 ? roundBfloat16(v) : type == at::kHalf ? roundFloat16(v) : v;
}

bool vectorSteps(at::ScalarType type) { return avx2::supported() && type != at::kHalf; }

}  // namespace

// The larger of two magnitudes, NaN when either is: a row's amax is then exact in any order.
float nanMax(float peak, float a) {
  return std::isnan(a) || std::isnan(peak) ? std::numeric_limits<float>::quiet_NaN() : std::max(peak, a);
}

float smallestNormal(at::ScalarType type) {
  switch (type) {
    case at::kHalf: return std::numeric_limits<c10::Half>::min();
    case at::kBFloat16: return std::numeric_limits<c10::BFloat16>::min();
    default: return std::numeric_limits<float>::min();
  }
}

ActivationScale activationScale(float peak, at::ScalarType type) {
  const float quotient = peak / 127.0f;
  const float s = std::isnan(quotient) ? quotient : std::max(quotient, 1e-30f);
  const float narrow = narrowed(s, type);
  return {s, narrow >= smallestNormal(type) ? narrow : s};
}

float spanPeak(const float* x, int64_t n, at::ScalarType type) {
  int64_t done = 0;
  float peak = vectorSteps(type) ? peakAvx2(x, n, done) : 0.0f;
  for (int64_t i = done; i < n; ++i) peak = nanMax(peak, std::fabs(x[i]));
  return peak;
}

void spanCodes(const float* x, int64_t n, float divisor, at::ScalarType type, float* out) {
  const int64_t done = vectorSteps(type) ? codesAvx2(x, n, divisor, type == at::kBFloat16, out) : 0;
  for (int64_t i = done; i < n; ++i) {
    const float v = std::nearbyint(narrowed(x[i] / divisor, type));
    out[i] = std::isnan(v) ? v : std::min(std::max(v, -128.0f), 127.0f);
  }
}

}  // namespace core::int8

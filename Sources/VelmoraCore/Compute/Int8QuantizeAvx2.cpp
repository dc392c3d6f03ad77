// The int8 row quantiser on AVX2: the radix-4 Hadamard stages of strides 1 and 4 in registers,
// the wider ones over the row, every sum in the portable step's order.
#include <algorithm>
#include <cmath>
#include <limits>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"

namespace core::int8::quant {
namespace {

using avx2::load8;
using avx2::max8;
using avx2::roundBfloat16x8;
using avx2::store8;

// ((±p0 ± p1) ± p2) ± p3, a sign bit in n_t negating term t: a - b and a + (-b) are the same
// rounding, so this is the portable stage's sum in its order.
AVX2_TARGET inline __m256 hadamardStep(__m256 p0, __m256 p1, __m256 p2, __m256 p3, const __m256 (&n)[4]) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_xor_ps(p0, n[0]), _mm256_xor_ps(p1, n[1])),
                                     _mm256_xor_ps(p2, n[2])),
                       _mm256_xor_ps(p3, n[3]));
}

// Sign bits for a stage's 8 output lanes, lane i at block position position(i): row d of H_4
// negates term 3 - d.
template <typename Position>
AVX2_TARGET inline void termSigns(__m256 (&n)[4], Position position) {
  for (int t = 0; t < 4; ++t) {
    alignas(32) uint32_t lanes[8];
    for (int i = 0; i < 8; ++i) lanes[i] = position(i) == 3 - t ? 0x80000000u : 0u;
    n[t] = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)));
  }
}

struct Signs {
  __m256 stride1[4], stride4Low[4], stride4High[4], wide[4][4];
};

AVX2_TARGET Signs makeSigns() {
  Signs s;
  termSigns(s.stride1, [](int i) { return i & 3; });
  termSigns(s.stride4Low, [](int i) { return i < 4 ? 0 : 1; });
  termSigns(s.stride4High, [](int i) { return i < 4 ? 2 : 3; });
  for (int d = 0; d < 4; ++d) termSigns(s.wide[d], [d](int) { return d; });
  return s;
}

AVX2_TARGET inline __m256 stride1(__m256 v, const Signs& s) {
  return hadamardStep(_mm256_permute_ps(v, 0x00), _mm256_permute_ps(v, 0x55), _mm256_permute_ps(v, 0xAA),
                      _mm256_permute_ps(v, 0xFF), s.stride1);
}

// The stages of stride 1 and 4 on 16 values (lo, hi), which hold whole blocks of both.
AVX2_TARGET inline void smallStages(__m256& lo, __m256& hi, int64_t group, const Signs& s) {
  lo = stride1(lo, s);
  hi = stride1(hi, s);
  if (group < 16) return;
  const __m256 p0 = _mm256_permute2f128_ps(lo, lo, 0x00), p1 = _mm256_permute2f128_ps(lo, lo, 0x11);
  const __m256 p2 = _mm256_permute2f128_ps(hi, hi, 0x00), p3 = _mm256_permute2f128_ps(hi, hi, 0x11);
  lo = hadamardStep(p0, p1, p2, p3, s.stride4Low);
  hi = hadamardStep(p0, p1, p2, p3, s.stride4High);
}

AVX2_TARGET void wideStage(const float* in, float* out, int64_t n, int64_t stride, const Signs& s) {
  for (int64_t b = 0; b < n; b += 4 * stride) {
    for (int64_t t = 0; t < stride; t += 8) {
      const float* p = in + b + t;
      const __m256 p0 = _mm256_loadu_ps(p), p1 = _mm256_loadu_ps(p + stride);
      const __m256 p2 = _mm256_loadu_ps(p + 2 * stride), p3 = _mm256_loadu_ps(p + 3 * stride);
      for (int d = 0; d < 4; ++d) _mm256_storeu_ps(out + b + d * stride + t, hadamardStep(p0, p1, p2, p3, s.wide[d]));
    }
  }
}

// rotatePortable of the row x (k a multiple of 16), the result in a.
template <typename T>
AVX2_TARGET void rotateAvx2(const T* x, int64_t k, int64_t group, std::vector<float>& a, std::vector<float>& b) {
  static const Signs signs = makeSigns();
  for (int64_t i = 0; i < k; i += 16) {
    __m256 lo = load8(x + i), hi = load8(x + i + 8);
    smallStages(lo, hi, group, signs);
    _mm256_storeu_ps(a.data() + i, lo);
    _mm256_storeu_ps(a.data() + i + 8, hi);
  }
  for (int64_t s = 16; s < group; s *= 4) {
    wideStage(a.data(), b.data(), k, s, signs);
    std::swap(a, b);
  }
}

template <typename T>
AVX2_TARGET void rotateRow(const T* x, int64_t k, int64_t group, T* out, std::vector<float>& a, std::vector<float>& b) {
  rotateAvx2(x, k, group, a, b);
  const __m256 norm = _mm256_set1_ps(1.0f / std::sqrt(static_cast<float>(group)));
  for (int64_t i = 0; i < k; i += 8) store8(_mm256_mul_ps(_mm256_loadu_ps(a.data() + i), norm), out + i);
}

// The codes of k values a (a multiple of 8) with scale s: each divided by s rounded to bfloat16,
// the quotient rounded to bfloat16, then to the nearest integer within -128...127 (NaN as -128).
AVX2_TARGET void codeRow(const float* a, int64_t k, float s, int8_t* codes) {
  const __m256 divisor = _mm256_set1_ps(roundBfloat16(s));
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  for (int64_t i = 0; i < k; i += 8) {
    const __m256 q = _mm256_round_ps(roundBfloat16x8(_mm256_div_ps(_mm256_loadu_ps(a + i), divisor)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i c = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, lo), hi));  // NaN becomes -128
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(words, words));
  }
}

// A row without rotation: its largest magnitude (NaN when the row holds a NaN, as the array
// chain's amax gives it) and its scale, then the codes of its values.
AVX2_TARGET void quantizeUnrotatedAvx2(const c10::BFloat16* x, int64_t k, int8_t* codes, float* scale,
                                       std::vector<float>& a) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peak = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
  for (int64_t i = 0; i < k; i += 8) {
    const __m256 v = load8(x + i);
    _mm256_storeu_ps(a.data() + i, v);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    peak = _mm256_max_ps(_mm256_and_ps(v, magnitude), peak);
  }
  const float top = _mm256_movemask_ps(nan) ? std::numeric_limits<float>::quiet_NaN() : max8(peak);
  *scale = std::max(top / 127.0f, 1e-30f);
  codeRow(a.data(), k, *scale, codes);
}

}  // namespace

AVX2_TARGET void quantizeRowAvx2(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                                 std::vector<float>& a, std::vector<float>& b) {
  if (group == 0) return quantizeUnrotatedAvx2(x, k, codes, scale, a);
  rotateAvx2(x, k, group, a, b);
  const __m256 norm = _mm256_set1_ps(1.0f / std::sqrt(static_cast<float>(group)));
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peak = _mm256_setzero_ps();
  for (int64_t i = 0; i < k; i += 8) {
    const __m256 v = roundBfloat16x8(_mm256_mul_ps(_mm256_loadu_ps(a.data() + i), norm));
    _mm256_storeu_ps(a.data() + i, v);
    peak = _mm256_max_ps(_mm256_and_ps(v, magnitude), peak);  // a NaN lane keeps the peak, as std::max does
  }
  *scale = std::max(max8(peak) / 127.0f, 1e-30f);
  codeRow(a.data(), k, *scale, codes);
}

void rotateRowAvx2(const c10::BFloat16* x, int64_t k, int64_t group, c10::BFloat16* out, std::vector<float>& a,
                   std::vector<float>& b) {
  rotateRow(x, k, group, out, a, b);
}

void rotateRowAvx2(const float* x, int64_t k, int64_t group, float* out, std::vector<float>& a,
                   std::vector<float>& b) {
  rotateRow(x, k, group, out, a, b);
}

AVX2_TARGET void rotateRowAsFloatAvx2(const c10::BFloat16* x, int64_t k, int64_t group, float* out,
                                      std::vector<float>& a, std::vector<float>& b) {
  rotateAvx2(x, k, group, a, b);
  const __m256 norm = _mm256_set1_ps(1.0f / std::sqrt(static_cast<float>(group)));
  for (int64_t i = 0; i < k; i += 8)
    _mm256_storeu_ps(out + i, roundBfloat16x8(_mm256_mul_ps(_mm256_loadu_ps(a.data() + i), norm)));
}

}  // namespace core::int8::quant

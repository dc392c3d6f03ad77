#include "VelmoraCore/Compute/Softmax.hpp"

#include "VelmoraCore/Compute/Avx512.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::detail {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void softmaxPortable(float* row, int64_t n, float scale) {
  float m = kNegInf;
  for (int64_t j = 0; j < n; ++j) m = std::max(m, row[j]);
  if (m == kNegInf) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float e = row[j] == kNegInf ? 0.0f : std::exp((row[j] - m) * scale);
    row[j] = e;
    sum += e;
  }
  const float inv = 1.0f / sum;
  for (int64_t j = 0; j < n; ++j) row[j] *= inv;
}

// exp on 16 lanes: Cody-Waite reduction by ln 2 and a degree-6 polynomial, 2^n by scalef.
AVX512_TARGET inline __m512 exp512(__m512 x) {
  x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(88.7f)), _mm512_set1_ps(-104.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504089f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

AVX512_TARGET void softmaxAvx512(float* row, int64_t n, float scale) {
  const __m512 negInf = _mm512_set1_ps(kNegInf);
  __m512 vm = negInf;
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) vm = _mm512_max_ps(vm, _mm512_loadu_ps(row + j));
  float m = _mm512_reduce_max_ps(vm);
  for (; j < n; ++j) m = std::max(m, row[j]);
  if (m == kNegInf) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  const __m512 vmax = _mm512_set1_ps(m);
  const __m512 vscale = _mm512_set1_ps(scale);
  __m512 vsum = _mm512_setzero_ps();
  for (j = 0; j < n; j += 16) {
    const __mmask16 lanes = n - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - j)) - 1u);
    const __m512 x = _mm512_maskz_loadu_ps(lanes, row + j);
    const __mmask16 live = _mm512_mask_cmp_ps_mask(lanes, x, negInf, _CMP_NEQ_OQ);
    const __m512 e = _mm512_maskz_mov_ps(live, exp512(_mm512_mul_ps(_mm512_sub_ps(x, vmax), vscale)));
    vsum = _mm512_add_ps(vsum, e);
    _mm512_mask_storeu_ps(row + j, lanes, e);
  }
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
  for (j = 0; j < n; j += 16) {
    const __mmask16 lanes = n - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - j)) - 1u);
    _mm512_mask_storeu_ps(row + j, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, row + j), inv));
  }
}

}  // namespace

namespace {

AVX512_TARGET inline void storeProbabilities(uint16_t* p, __mmask16 lanes, __m512 e) {
  _mm512_mask_cvtepi32_storeu_epi16(p, lanes, avx512::bfloat16Bits(e));
}
AVX512_TARGET inline void storeProbabilities(float* p, __mmask16 lanes, __m512 e) {
  _mm512_mask_storeu_ps(p, lanes, e);
}

template <typename P>
AVX512_TARGET float tileRow(const float* x, int64_t n, int64_t padded,
                                                 float scale, float& max, float& sum, P* p) {
  const __m512 negInf = _mm512_set1_ps(kNegInf);
  __m512 vm = negInf;
  for (int64_t j = 0; j < n; j += 16) {
    const __mmask16 lanes = n - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - j)) - 1u);
    vm = _mm512_mask_max_ps(vm, lanes, vm, _mm512_maskz_loadu_ps(lanes, x + j));
  }
  const float next = std::max(max, _mm512_reduce_max_ps(vm));
  if (next == kNegInf) {
    std::fill(p, p + padded, P(0));
    return 0.0f;
  }
  const float factor =
      max == kNegInf ? 0.0f : _mm512_cvtss_f32(exp512(_mm512_set1_ps((max - next) * scale)));
  const __m512 vmax = _mm512_set1_ps(next), vscale = _mm512_set1_ps(scale);
  __m512 vsum = _mm512_setzero_ps();
  for (int64_t j = 0; j < padded; j += 16) {
    const int64_t live = std::clamp<int64_t>(n - j, 0, 16);
    const __mmask16 lanes = static_cast<__mmask16>((1u << live) - 1u);
    const __m512 s = _mm512_maskz_loadu_ps(lanes, x + j);
    const __mmask16 seen = _mm512_mask_cmp_ps_mask(lanes, s, negInf, _CMP_NEQ_OQ);
    const __m512 e = _mm512_maskz_mov_ps(seen, exp512(_mm512_mul_ps(_mm512_sub_ps(s, vmax), vscale)));
    vsum = _mm512_add_ps(vsum, e);
    const __mmask16 store = padded - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (padded - j)) - 1u);
    storeProbabilities(p + j, store, e);
  }
  sum = sum * factor + _mm512_reduce_add_ps(vsum);
  max = next;
  return factor;
}

}  // namespace

float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, uint16_t* p) {
  return tileRow(x, n, padded, scale, max, sum, p);
}

float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, float* p) {
  return tileRow(x, n, padded, scale, max, sum, p);
}

void softmaxRow(float* row, int64_t n, float scale) {
  if (avx512::supported()) {
    softmaxAvx512(row, n, scale);
  } else {
    softmaxPortable(row, n, scale);
  }
}

}  // namespace core::detail

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/Compute/Int8Rotation.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::int8 {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("int8 quantize: " + what);
}

// One radix-4 stage of stride s over n values (whole groups): in every block of 4s values, the
// element at offset d * s + t becomes row d of H_4 applied to the block's four elements at offset
// t, summed left to right.
void stage(const float* in, float* out, int64_t n, int64_t s) {
  for (int64_t b = 0; b < n; b += 4 * s) {
    const float* p = in + b;
    float* o = out + b;
    for (int64_t t = 0; t < s; ++t) {
      const float p0 = p[t], p1 = p[s + t], p2 = p[2 * s + t], p3 = p[3 * s + t];
      o[t] = p0 + p1 + p2 - p3;
      o[s + t] = p0 + p1 - p2 + p3;
      o[2 * s + t] = p0 - p1 + p2 + p3;
      o[3 * s + t] = -p0 + p1 + p2 + p3;
    }
  }
}

void quantizeRow(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                 std::vector<float>& a, std::vector<float>& b) {
  for (int64_t i = 0; i < k; ++i) a[i] = detail::toFloat(x[i]);
  quant::rotatePortable(a, b, k, group);
  const float norm = 1.0f / std::sqrt(static_cast<float>(group));
  float peak = 0.0f;
  for (int64_t i = 0; i < k; ++i) {
    a[i] = roundBfloat16(a[i] * norm);
    peak = std::max(peak, std::fabs(a[i]));
  }
  const float s = std::max(peak / 127.0f, 1e-30f);
  const float divisor = roundBfloat16(s);
  for (int64_t i = 0; i < k; ++i) {
    const float q = std::nearbyint(roundBfloat16(a[i] / divisor));
    // A NaN (from an infinite or NaN input) codes as -128 on every path.
    codes[i] = static_cast<int8_t>(std::isnan(q) ? -128.0f : std::clamp(q, -128.0f, 127.0f));
  }
  *scale = s;
}

// roundBfloat16 on 16 lanes, NaN kept quiet as it does.
AVX512_TARGET inline __m512 roundBfloat16x16(__m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_add_epi32(bits, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF)));
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  r = _mm512_mask_or_epi32(r, nan, bits, _mm512_set1_epi32(0x00400000));
  return _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// The codes of k bfloat16 values with scale s: each value divided by s rounded to bfloat16, the
// quotient rounded to bfloat16, then to the nearest integer within -128...127 (NaN as -128).
AVX512_TARGET void codeValues(const c10::BFloat16* v, int64_t k, float s, int8_t* codes) {
  const __m512 divisor = _mm512_set1_ps(roundBfloat16(s));
  const __m512 lo = _mm512_set1_ps(-128.0f), hi = _mm512_set1_ps(127.0f);
  for (int64_t i = 0; i < k; i += 16) {
    const __m512 q = _mm512_roundscale_ps(roundBfloat16x16(_mm512_div_ps(avx512::load16(v + i), divisor)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512i c = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(q, lo), hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm512_cvtepi32_epi8(c));
  }
}

// One group of G values rotated in registers, normalised and rounded to bfloat16: stored as
// bfloat16 bits, its largest magnitude folded into peak.
template <int G>
AVX512_TARGET inline void rotateGroup(const c10::BFloat16* x, uint16_t* out, __m512 norm, const quant::StageSigns& signs,
                                      __m512& peak) {
  constexpr int kVectors = quant::kGroupVectors<G>;
  __m512 v[kVectors];
  quant::loadRotatedGroup<G>(x, norm, signs, v);
  for (int i = 0; i < kVectors; ++i) {
    const __m512 r = roundBfloat16x16(v[i]);
    peak = _mm512_max_ps(_mm512_abs_ps(r), peak);  // a NaN lane keeps the peak, as std::max does
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i),
                        _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_castps_si512(r), 16)));
  }
}

// quantizeRow on 16 lanes, bit for bit: each group rotates in registers (the stages' sums in
// their order), so the row is read once and its rounded values once more from a bfloat16 copy.
template <int G>
AVX512_TARGET void quantizeGroupsAvx512(const c10::BFloat16* x, int64_t k, int8_t* codes, float* scale,
                                        uint16_t* rotated) {
  const quant::StageSigns signs = quant::stageSigns();
  const __m512 norm = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(G)));
  constexpr int64_t kStep = G < 16 ? 16 : G;
  __m512 peak = _mm512_setzero_ps();
  for (int64_t i = 0; i < k; i += kStep) rotateGroup<G>(x + i, rotated + i, norm, signs, peak);
  *scale = std::max(_mm512_reduce_max_ps(peak) / 127.0f, 1e-30f);
  codeValues(reinterpret_cast<const c10::BFloat16*>(rotated), k, *scale, codes);
}

// The codes of a row without rotation, on 16 lanes: the row's largest magnitude (NaN when the
// row holds a NaN, as the array chain's amax gives it), its scale, and each value divided by the
// scale rounded to bfloat16, then to the nearest integer within -128...127 (NaN as -128).
AVX512_TARGET void quantizeUnrotatedAvx512(const c10::BFloat16* x, int64_t k, int8_t* codes, float* scale) {
  __m512 peak = _mm512_setzero_ps();
  __mmask16 nan = 0;
  for (int64_t i = 0; i < k; i += 16) {
    const __m512 v = avx512::load16(x + i);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    peak = _mm512_max_ps(_mm512_abs_ps(v), peak);
  }
  const float top = nan ? std::numeric_limits<float>::quiet_NaN() : _mm512_reduce_max_ps(peak);
  *scale = std::max(top / 127.0f, 1e-30f);
  codeValues(x, k, *scale, codes);
}

}  // namespace

void quant::quantizeRowAvx512(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                              std::vector<float>& a) {
  auto* rotated = reinterpret_cast<uint16_t*>(a.data());
  switch (group) {
    case 0: return quantizeUnrotatedAvx512(x, k, codes, scale);
    case 4: return quantizeGroupsAvx512<4>(x, k, codes, scale, rotated);
    case 16: return quantizeGroupsAvx512<16>(x, k, codes, scale, rotated);
    case 64: return quantizeGroupsAvx512<64>(x, k, codes, scale, rotated);
    default: return quantizeGroupsAvx512<256>(x, k, codes, scale, rotated);
  }
}

void quant::rotatePortable(std::vector<float>& a, std::vector<float>& b, int64_t k, int64_t group) {
  for (int64_t s = 1; s < group; s *= 4) {
    stage(a.data(), b.data(), k, s);
    std::swap(a, b);
  }
}

std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group) {
  return quantizeRows(x, group, avx512::supported() ? Path::vnni : cpuHasAvx2() ? Path::avx2 : Path::portable);
}

std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group, Path path) {
  if (x.dim() != 2) fail("x must have two axes, got " + std::to_string(x.dim()));
  if (x.scalar_type() != at::kBFloat16) {
    fail("x must be bfloat16, got " + std::string(c10::toString(x.scalar_type())));
  }
  const int64_t rows = x.size(0), k = x.size(1);
  if (k % 256 != 0 || k < 256 || k > 16384) {
    fail("row length " + std::to_string(k) + " (a multiple of 256 from 256 to 16384)");
  }
  if (group != 4 && group != 16 && group != 64 && group != 256) {
    fail("rotation group " + std::to_string(group) + " (4, 16, 64 or 256)");
  }
  if (path == Path::vnni && !avx512::supported()) fail("this CPU lacks AVX-512");
  if (path == Path::avx2 && !cpuHasAvx2()) fail("this CPU lacks AVX2");
  const at::Tensor src = x.contiguous();
  at::Tensor codes = at::empty({rows, k}, at::kChar);
  at::Tensor scales = at::empty({rows}, at::kFloat);
  const auto* in = src.data_ptr<c10::BFloat16>();
  int8_t* out = codes.data_ptr<int8_t>();
  float* sc = scales.data_ptr<float>();
  at::parallel_for(0, rows, 8, [&](int64_t begin, int64_t end) {
    std::vector<float> a(k), b(k);
    for (int64_t r = begin; r < end; ++r) {
      if (path == Path::vnni) {
        quant::quantizeRowAvx512(in + r * k, k, group, out + r * k, sc + r, a);
      } else if (path == Path::avx2) {
        quant::quantizeRowAvx2(in + r * k, k, group, out + r * k, sc + r, a, b);
      } else {
        quantizeRow(in + r * k, k, group, out + r * k, sc + r, a, b);
      }
    }
  });
  return {codes, scales};
}

}  // namespace core::int8

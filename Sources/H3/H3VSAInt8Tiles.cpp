#include "H3/H3VSAInt8Tiles.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace h3::vsatiles {
namespace {

using core::avx512::load16;
using core::detail::toFloat;

constexpr int64_t kR = kRows, kD = kChannels, kVectors = kD / 16;

const c10::BFloat16* rowOf(const c10::BFloat16* base, const Source& in, int64_t r) {
  return base + (static_cast<int64_t>(in.slots[r]) * in.heads + in.h) * kD;
}

// Rounded to the nearest integer (ties to even) within [-127, 127]; NaN gives -127.
inline int8_t code(float x) {
  float r = std::nearbyint(x);
  r = r > -127.0f ? r : -127.0f;
  r = r < 127.0f ? r : 127.0f;
  return static_cast<int8_t>(r);
}

void statsPortable(const Source& in, const StatsOut& out) {
  float sq[kD] = {}, sk[kD] = {}, mv[kD] = {};
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16 *q = rowOf(in.q, in, r), *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
    for (int64_t d = 0; d < kD; ++d) {
      const float x = toFloat(q[d]), y = toFloat(k[d]), z = toFloat(v[d]);
      sq[d] += std::isfinite(x) ? x : 0.0f;
      sk[d] += std::isfinite(y) ? y : 0.0f;
      mv[d] = std::max(mv[d], std::isfinite(z) ? std::fabs(z) : 0.0f);
    }
  }
  const float n = static_cast<float>(in.len);
  for (int64_t d = 0; d < kD; ++d) {
    out.qc[d] = sq[d] / n;
    out.kc[d] = sk[d] / n;
    out.ksum[d] = sk[d];
    out.vmax[d] = mv[d];
  }
}

void quantPortable(const Source& in, const float* m, const float* vi, const QuantOut& out) {
  uint64_t qRows = 0, kBad = 0, vBad[2] = {};
  float kmax = 0;
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16* k = rowOf(in.k, in, r);
    for (int64_t d = 0; d < kD; ++d) {
      const float x = toFloat(k[d]);
      if (std::isfinite(x)) kmax = std::max(kmax, std::fabs(x - m[d]));
      else kBad = ~uint64_t{0};
    }
  }
  const float kscale = kmax > 0 ? kmax / 127.0f : 1.0f, kinv = 1.0f / kscale;
  *out.ksc = kscale;
  for (int64_t r = 0; r < kR; ++r) {
    const bool real = r < in.len;
    const c10::BFloat16 *k = real ? rowOf(in.k, in, r) : nullptr, *v = real ? rowOf(in.v, in, r) : nullptr;
    for (int64_t d = 0; d < kD; ++d) {
      out.k8[r * kD + d] = real ? code((toFloat(k[d]) - m[d]) * kinv) : 0;
      out.v8[r * kD + d] = static_cast<uint8_t>((real ? code(toFloat(v[d]) * vi[d]) : 0) + 128);
      if (real && !std::isfinite(toFloat(v[d]))) vBad[d / 64] |= uint64_t{1} << (d % 64);
    }
  }
  for (int64_t g = 0; g < 4; ++g) {
    float qmax = 0;
    for (int64_t r = 16 * g; r < 16 * g + 16 && r < in.len; ++r) {
      const c10::BFloat16* q = rowOf(in.q, in, r);
      for (int64_t d = 0; d < kD; ++d) {
        const float x = toFloat(q[d]);
        if (std::isfinite(x)) qmax = std::max(qmax, std::fabs(x));
        else qRows |= uint64_t{1} << r;
      }
    }
    const float qs = qmax > 0 ? qmax / 127.0f : 1.0f, qinv = 1.0f / qs;
    out.qsc[g] = qs;
    for (int64_t r = 16 * g; r < 16 * g + 16; ++r) {
      const c10::BFloat16* q = r < in.len ? rowOf(in.q, in, r) : nullptr;
      for (int64_t d = 0; d < kD; ++d) out.q8[r * kD + d] = q ? code(toFloat(q[d]) * qinv) : 0;
    }
  }
  out.notFinite[0] = qRows;
  out.notFinite[1] = kBad;
  out.notFinite[2] = vBad[0];
  out.notFinite[3] = vBad[1];
}

// The lanes of x that hold finite values.
AVX512_TARGET inline __mmask16 finite(__m512 x) {
  const __m512i exponent = _mm512_set1_epi32(0x7F800000);
  return _mm512_cmpneq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(x), exponent), exponent);
}

// code() on 16 lanes, as bytes.
AVX512_TARGET inline __m128i codes(__m512 x) {
  __m512 r = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
  return _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(r));
}

AVX512_TARGET void statsLanes(const Source& in, const StatsOut& out) {
  __m512 sq[kVectors], sk[kVectors], mv[kVectors];
  for (int64_t j = 0; j < kVectors; ++j) sq[j] = sk[j] = mv[j] = _mm512_setzero_ps();
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16 *q = rowOf(in.q, in, r), *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
#pragma GCC unroll 8
    for (int64_t j = 0; j < kVectors; ++j) {
      const __m512 x = load16(q + 16 * j), y = load16(k + 16 * j), z = load16(v + 16 * j);
      sq[j] = _mm512_add_ps(sq[j], _mm512_maskz_mov_ps(finite(x), x));
      sk[j] = _mm512_add_ps(sk[j], _mm512_maskz_mov_ps(finite(y), y));
      mv[j] = _mm512_max_ps(mv[j], _mm512_maskz_mov_ps(finite(z), _mm512_abs_ps(z)));
    }
  }
  const __m512 n = _mm512_set1_ps(static_cast<float>(in.len));
  for (int64_t j = 0; j < kVectors; ++j) {
    _mm512_storeu_ps(out.qc + 16 * j, _mm512_div_ps(sq[j], n));
    _mm512_storeu_ps(out.kc + 16 * j, _mm512_div_ps(sk[j], n));
    _mm512_storeu_ps(out.ksum + 16 * j, sk[j]);
    _mm512_storeu_ps(out.vmax + 16 * j, mv[j]);
  }
}

AVX512_TARGET void quantLanes(const Source& in, const float* kmean, const float* vinv, const QuantOut& out) {
  __m512 m[kVectors], vi[kVectors];
  for (int64_t j = 0; j < kVectors; ++j) {
    m[j] = _mm512_loadu_ps(kmean + 16 * j);
    vi[j] = _mm512_loadu_ps(vinv + 16 * j);
  }
  __m512 kmaxv = _mm512_setzero_ps();
  __mmask16 kBad = 0;
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16* k = rowOf(in.k, in, r);
#pragma GCC unroll 8
    for (int64_t j = 0; j < kVectors; ++j) {
      const __m512 x = load16(k + 16 * j);
      const __mmask16 ok = finite(x);
      kmaxv = _mm512_mask_max_ps(kmaxv, ok, kmaxv, _mm512_abs_ps(_mm512_sub_ps(x, m[j])));
      kBad |= static_cast<__mmask16>(~ok);
    }
  }
  const float kmax = _mm512_reduce_max_ps(kmaxv);
  const float kscale = kmax > 0 ? kmax / 127.0f : 1.0f, kinv = 1.0f / kscale;
  *out.ksc = kscale;
  const __m512 vkinv = _mm512_set1_ps(kinv);
  __mmask16 vBad[kVectors] = {};
  for (int64_t r = 0; r < kR; ++r) {
    int8_t* k8 = out.k8 + r * kD;
    uint8_t* v8 = out.v8 + r * kD;
    if (r >= in.len) {
      std::memset(k8, 0, kD);
      std::memset(v8, 128, kD);
      continue;
    }
    const c10::BFloat16 *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
#pragma GCC unroll 8
    for (int64_t j = 0; j < kVectors; ++j) {
      const __m512 x = load16(k + 16 * j), y = load16(v + 16 * j);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(k8 + 16 * j), codes(_mm512_mul_ps(_mm512_sub_ps(x, m[j]), vkinv)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v8 + 16 * j),
                       _mm_add_epi8(codes(_mm512_mul_ps(y, vi[j])), _mm_set1_epi8(static_cast<char>(128))));
      vBad[j] |= static_cast<__mmask16>(~finite(y));
    }
  }
  uint64_t qRows = 0;
  for (int64_t g = 0; g < 4; ++g) {
    __m512 qmaxv = _mm512_setzero_ps();
    const int64_t stop = std::min<int64_t>(16 * g + 16, in.len);
    for (int64_t r = 16 * g; r < stop; ++r) {
      const c10::BFloat16* q = rowOf(in.q, in, r);
      __mmask16 bad = 0;
#pragma GCC unroll 8
      for (int64_t j = 0; j < kVectors; ++j) {
        const __m512 x = load16(q + 16 * j);
        const __mmask16 ok = finite(x);
        qmaxv = _mm512_mask_max_ps(qmaxv, ok, qmaxv, _mm512_abs_ps(x));
        bad |= static_cast<__mmask16>(~ok);
      }
      if (bad) qRows |= uint64_t{1} << r;
    }
    const float qmax = _mm512_reduce_max_ps(qmaxv);
    const float qs = qmax > 0 ? qmax / 127.0f : 1.0f, qinv = 1.0f / qs;
    out.qsc[g] = qs;
    const __m512 vqinv = _mm512_set1_ps(qinv);
    for (int64_t r = 16 * g; r < 16 * g + 16; ++r) {
      int8_t* q8 = out.q8 + r * kD;
      if (r >= in.len) {
        std::memset(q8, 0, kD);
        continue;
      }
      const c10::BFloat16* q = rowOf(in.q, in, r);
#pragma GCC unroll 8
      for (int64_t j = 0; j < kVectors; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q8 + 16 * j), codes(_mm512_mul_ps(load16(q + 16 * j), vqinv)));
    }
  }
  out.notFinite[0] = qRows;
  out.notFinite[1] = kBad ? ~uint64_t{0} : 0;
  out.notFinite[2] = out.notFinite[3] = 0;
  for (int64_t j = 0; j < kVectors; ++j) out.notFinite[2 + j / 4] |= static_cast<uint64_t>(vBad[j]) << (16 * (j % 4));
}

}  // namespace

bool lanesAvailable() { return core::avx512::supported(); }

void stats(const Source& in, const StatsOut& out, bool lanes) {
  if (lanes) statsLanes(in, out);
  else statsPortable(in, out);
}

void quant(const Source& in, const float* kmean, const float* vinv, const QuantOut& out, bool lanes) {
  if (lanes) quantLanes(in, kmean, vinv, out);
  else quantPortable(in, kmean, vinv, out);
}

}  // namespace h3::vsatiles

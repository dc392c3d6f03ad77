#include "H3/H3FusedRows.hpp"

#include <immintrin.h>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace h3::fusedrows {
namespace {

using core::avx512::asFloat;
using core::avx512::bfloat16Bits;
using core::avx512::load16;
using core::avx512::roundBfloat16;
using core::avx512::store16;
using core::detail::fromFloat;
using core::detail::toFloat;

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

inline float r(float v) { return toFloat(fromFloat<c10::BFloat16>(v)); }

AVX512_TARGET inline __m512 mul(__m512 a, __m512 b) { return _mm512_mul_round_ps(a, b, kNearest); }
AVX512_TARGET inline __m512 add(__m512 a, __m512 b) { return _mm512_add_round_ps(a, b, kNearest); }

// ---- 16 AVX-512 lanes ----

AVX512_TARGET void modulate512(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift,
                            c10::BFloat16* out, int64_t width) {
  const __m512 one = _mm512_set1_ps(1.0f);
  int64_t j = 0;
  for (; j + 16 <= width; j += 16) {
    const __m512 s = roundBfloat16(add(one, load16(scale + j)));
    store16(out + j, add(roundBfloat16(mul(load16(n + j), s)), load16(shift + j)));
  }
  for (; j < width; ++j) out[j] = fromFloat<c10::BFloat16>(r(toFloat(n[j]) * r(1.0f + toFloat(scale[j]))) + toFloat(shift[j]));
}

AVX512_TARGET void swiglu512(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out,
                          int64_t width) {
  int64_t j = 0;
  for (; j + 16 <= width; j += 16) {
    const __m512i index = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)));
    const __m512i s = _mm512_and_si512(_mm512_i32gather_epi32(index, silu, 2), _mm512_set1_epi32(0xFFFF));
    store16(out + j, mul(asFloat(s), load16(b + j)));
  }
  for (; j < width; ++j) {
    c10::BFloat16 s;
    s.x = silu[a[j].x];
    out[j] = fromFloat<c10::BFloat16>(toFloat(s) * toFloat(b[j]));
  }
}

AVX512_TARGET void rope512(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin,
                        c10::BFloat16* out, int64_t half, int64_t d) {
  int64_t j = 0;
  for (; j + 16 <= half; j += 16) {
    const __m512 x1 = load16(x + j), x2 = load16(x + j + half), c = load16(cos + j), s = load16(sin + j);
    const __m512 a = _mm512_sub_ps(roundBfloat16(mul(x1, c)), roundBfloat16(mul(x2, s)));
    const __m512 b = add(roundBfloat16(mul(x2, c)), roundBfloat16(mul(x1, s)));
    store16(out + j, a);
    store16(out + j + half, b);
  }
  for (; j < half; ++j) {
    const float x1 = toFloat(x[j]), x2 = toFloat(x[j + half]), c = toFloat(cos[j]), s = toFloat(sin[j]);
    out[j] = fromFloat<c10::BFloat16>(r(x1 * c) - r(x2 * s));
    out[j + half] = fromFloat<c10::BFloat16>(r(x2 * c) + r(x1 * s));
  }
  for (j = 2 * half; j < d; ++j) out[j] = x[j];
}

// ---- 8 AVX2 lanes: the same steps (this file is built without contraction, so no multiply and
// add fuse here either) ----

using core::avx2::asFloat8;
using core::avx2::bfloat16Bits8;
using core::avx2::roundBfloat16Exact8;
using core::avx2::storeBits8;

AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) { return core::avx2::load8(p); }
AVX2_TARGET inline void store8(c10::BFloat16* p, __m256 v) { storeBits8(bfloat16Bits8(v), p); }

AVX2_TARGET void modulate256(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift,
                             c10::BFloat16* out, int64_t width) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const __m256 s = roundBfloat16Exact8(_mm256_add_ps(one, load8(scale + j)));
    store8(out + j, _mm256_add_ps(roundBfloat16Exact8(_mm256_mul_ps(load8(n + j), s)), load8(shift + j)));
  }
  for (; j < width; ++j) out[j] = fromFloat<c10::BFloat16>(r(toFloat(n[j]) * r(1.0f + toFloat(scale[j]))) + toFloat(shift[j]));
}

AVX2_TARGET void swiglu256(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out,
                           int64_t width) {
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const __m256i index = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
    const __m256i s = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(silu), index, 2),
                                       _mm256_set1_epi32(0xFFFF));
    store8(out + j, _mm256_mul_ps(asFloat8(s), load8(b + j)));
  }
  for (; j < width; ++j) {
    c10::BFloat16 s;
    s.x = silu[a[j].x];
    out[j] = fromFloat<c10::BFloat16>(toFloat(s) * toFloat(b[j]));
  }
}

AVX2_TARGET void rope256(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin,
                         c10::BFloat16* out, int64_t half, int64_t d) {
  int64_t j = 0;
  for (; j + 8 <= half; j += 8) {
    const __m256 x1 = load8(x + j), x2 = load8(x + j + half), c = load8(cos + j), s = load8(sin + j);
    const __m256 a = _mm256_sub_ps(roundBfloat16Exact8(_mm256_mul_ps(x1, c)), roundBfloat16Exact8(_mm256_mul_ps(x2, s)));
    const __m256 b = _mm256_add_ps(roundBfloat16Exact8(_mm256_mul_ps(x2, c)), roundBfloat16Exact8(_mm256_mul_ps(x1, s)));
    store8(out + j, a);
    store8(out + j + half, b);
  }
  for (; j < half; ++j) {
    const float x1 = toFloat(x[j]), x2 = toFloat(x[j + half]), c = toFloat(cos[j]), s = toFloat(sin[j]);
    out[j] = fromFloat<c10::BFloat16>(r(x1 * c) - r(x2 * s));
    out[j + half] = fromFloat<c10::BFloat16>(r(x2 * c) + r(x1 * s));
  }
  for (j = 2 * half; j < d; ++j) out[j] = x[j];
}

// ---- float16 rows through F16C: one rounding at the end, as the float32 chain has it ----

__attribute__((target("avx2,fma,f16c"))) inline __m256 loadHalf8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) inline void storeHalf8(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace

__attribute__((target("avx2,fma,f16c"))) void gatedAddHalf(const c10::Half* x, const c10::Half* y,
                                                           const c10::Half* gate, c10::Half* out, int64_t width) {
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    storeHalf8(out + j, _mm256_add_ps(loadHalf8(x + j), _mm256_mul_ps(loadHalf8(y + j), loadHalf8(gate + j))));
  }
  for (; j < width; ++j) out[j] = fromFloat<c10::Half>(toFloat(x[j]) + toFloat(y[j]) * toFloat(gate[j]));
}

__attribute__((target("avx2,fma,f16c"))) void productHalf(const float* a, const c10::Half* b, c10::Half* out,
                                                          int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) storeHalf8(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), loadHalf8(b + i)));
  for (; i < n; ++i) out[i] = fromFloat<c10::Half>(a[i] * toFloat(b[i]));
}

bool halfAvailable() { return core::avx2::hasF16c(); }

// ---- the widest the class has ----

bool available() { return core::avx2::supported(); }

void modulate(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift, c10::BFloat16* out,
              int64_t width) {
  if (core::avx512::supported()) return modulate512(n, scale, shift, out, width);
  modulate256(n, scale, shift, out, width);
}

void swiglu(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out, int64_t width) {
  if (core::avx512::supported()) return swiglu512(a, b, silu, out, width);
  swiglu256(a, b, silu, out, width);
}

void rope(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin, c10::BFloat16* out, int64_t half,
          int64_t d) {
  if (core::avx512::supported()) return rope512(x, cos, sin, out, half, d);
  rope256(x, cos, sin, out, half, d);
}

}  // namespace h3::fusedrows

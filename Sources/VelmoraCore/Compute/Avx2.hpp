#pragma once
// The AVX2 lane helpers the CPU kernels share: loads that widen bfloat16 to float32, horizontal
// sums and maxima, and the bfloat16 rounding of eight lanes. Callers carry AVX2_TARGET too.

#include "VelmoraCore/Compute/CpuClass.hpp"

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <immintrin.h>

#include <cstdint>

#define AVX2_TARGET __attribute__((target("avx2,fma")))
// The same with the float16 conversions (F16C), for code that checks hasF16c() first.
#define AVX2_F16C_TARGET __attribute__((target("avx2,fma,f16c")))

namespace core::avx2 {

// Whether the kernels may take their AVX2 paths: the CPU and OS offer AVX2 and FMA, and the CPU
// class (CpuClass.hpp) is not lowered to the portable one.
inline bool supported() { return cpuClassAtLeast(CpuClass::avx2); }

// Whether this CPU converts between float32 and float16 in hardware (F16C), on the AVX2 paths.
inline bool hasF16c() {
  static const bool cpu = __builtin_cpu_supports("f16c");
  return cpu && supported();
}

AVX2_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }

// Eight bfloat16 values as float32 (exact).
AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) {
  const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

// Sixteen bfloat16 values as float32 without a shuffle: `even` gets elements 0, 2, ..., 14 and
// `odd` elements 1, 3, ..., 15 (each 32-bit word holds an even element low, an odd one high).
AVX2_TARGET inline void load16Split(const c10::BFloat16* p, __m256& even, __m256& odd) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  even = _mm256_castsi256_ps(_mm256_slli_epi32(words, 16));
  odd = _mm256_castsi256_ps(_mm256_and_si256(words, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

AVX2_TARGET inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

AVX2_TARGET inline float max8(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The nearest bfloat16 (ties to even) of 8 lanes as float32, NaN kept quiet as roundBfloat16
// keeps it.
AVX2_TARGET inline __m256 roundBfloat16x8(__m256 v) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_add_epi32(bits, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF)));
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  const __m256i r = _mm256_blendv_epi8(rounded, _mm256_or_si256(bits, _mm256_set1_epi32(0x00400000)), nan);
  return _mm256_castsi256_ps(_mm256_and_si256(r, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// The bfloat16 bits of 8 floats in the low halves of 8 words as c10::BFloat16 rounds them:
// nearest, ties to even, NaN as 0x7FC0.
AVX2_TARGET inline __m256i bfloat16Bits(__m256 v) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(bits, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF))), 16);
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  return _mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7FC0), nan);
}

// bfloat16 bits in the low halves of 8 words as float32.
AVX2_TARGET inline __m256 asFloat(__m256i bf16Bits) { return _mm256_castsi256_ps(_mm256_slli_epi32(bf16Bits, 16)); }

// Eight bfloat16 bits in the low halves of 8 words, stored.
AVX2_TARGET inline void storeBfloat16Bits(__m256i h, c10::BFloat16* out) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(h, h), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// k bfloat16 values widened into out (exact).
AVX2_TARGET inline void widen(const c10::BFloat16* x, int64_t k, float* out) {
  int64_t i = 0;
  for (; i + 8 <= k; i += 8) _mm256_storeu_ps(out + i, load8(x + i));
  for (; i < k; ++i) out[i] = static_cast<float>(x[i]);
}

// k float16 values widened into out (exact), eight at a time where the CPU has F16C.
AVX2_F16C_TARGET inline void widen(const c10::Half* x, int64_t k, float* out) {
  int64_t i = 0;
  if (hasF16c()) {
    for (; i + 8 <= k; i += 8) {
      _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
    }
  }
  for (; i < k; ++i) out[i] = static_cast<float>(x[i]);
}

// Asks for the cache line holding p, into every cache level.
inline void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
// The same into the outer caches only. The few-row products read each weight row once, and a row
// of 4096 codes fills a page, where the hardware prefetcher stops: they ask for the next block's
// rows while they multiply the current one, a block ahead, where a line needs neither the
// first-level cache nor its fill buffers yet.
inline void prefetchOuter(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T2); }

AVX2_TARGET inline void store8(__m256 v, float* out) { _mm256_storeu_ps(out, v); }

// The bfloat16 rounding of 8 lanes, stored.
AVX2_TARGET inline void store8(__m256 v, c10::BFloat16* out) {
  const __m256i h = _mm256_srli_epi32(_mm256_castps_si256(roundBfloat16x8(v)), 16);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(h, h), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

}  // namespace core::avx2

namespace core::avx2 {

// a * b as a rounded product that no following add may fuse into an FMA (GCC fuses the generic
// vector arithmetic of the intrinsics wherever FMA is enabled): for kernels that keep a portable
// loop's bits.
AVX2_TARGET inline __m256 mulApart(__m256 a, __m256 b) {
  __m256 p = _mm256_mul_ps(a, b);
  __asm__("" : "+x"(p));
  return p;
}

// v rounded to bfloat16 as c10::BFloat16 rounds, widened back.
AVX2_TARGET inline __m256 roundBfloat16Exact8(__m256 v) { return asFloat(bfloat16Bits(v)); }

// The 8 x 8 block of floats in r transposed in place: r[i] lane j becomes r[j] lane i.
AVX2_TARGET inline void transpose8(__m256 (&r)[8]) {
  __m256 t[8], u[8];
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

// Eight bfloat16 bit patterns in the low halves of the lanes, stored.
AVX2_TARGET inline void storeBits8(__m256i bf16Bits, c10::BFloat16* out) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(bf16Bits, bf16Bits), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

}  // namespace core::avx2

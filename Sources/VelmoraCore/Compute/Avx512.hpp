#pragma once
// The AVX-512 lane helpers the CPU kernels share: which extensions this CPU has, loads that widen
// bfloat16 to float32, and the bfloat16 rounding of sixteen lanes. Callers carry AVX512_TARGET
// (or a superset of it) too, so that these inline into them.

#include "VelmoraCore/Compute/Avx512Target.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"

#include <c10/util/BFloat16.h>
#include <immintrin.h>

#define AVX512_TARGET AVX512_TARGET_OF("avx512f,avx512bw")

namespace core::avx512 {

// Whether the kernels may take their AVX-512 paths: the CPU and OS offer F, BW, VL and DQ, and the
// CPU class (CpuClass.hpp) is not lowered below AVX-512.
inline bool supported() { return cpuClassAtLeast(CpuClass::avx512); }

// The 128/256-bit forms (VL) and the doubleword and quadword forms (DQ) come with the class.
inline bool hasVl() { return supported(); }
inline bool hasDq() { return supported(); }

// The same with the int8 dot products (VNNI).
inline bool hasVnni() { return detectedVnni() && supported(); }

// The same with the bfloat16 dot products.
inline bool hasBf16() { return cpuClassAtLeast(CpuClass::avx512Bf16); }

AVX512_TARGET inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }

// Sixteen bfloat16 values as float32 (exact).
AVX512_TARGET inline __m512 load16(const c10::BFloat16* p) {
  const __m512i h = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(h, 16));
}

// The bfloat16 bits of 16 floats in the low halves of the lanes: nearest, ties to even, NaN as
// 0x7FC0, as c10::BFloat16 rounds.
AVX512_TARGET inline __m512i bfloat16Bits(__m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  const __m512i h = _mm512_srli_epi32(_mm512_add_epi32(bits, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF))), 16);
  return _mm512_mask_mov_epi32(h, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), _mm512_set1_epi32(0x7FC0));
}

// bfloat16 bits in the low halves of the lanes as float32.
AVX512_TARGET inline __m512 asFloat(__m512i bf16Bits) { return _mm512_castsi512_ps(_mm512_slli_epi32(bf16Bits, 16)); }

// v rounded to bfloat16 as c10::BFloat16 rounds, widened back.
AVX512_TARGET inline __m512 roundBfloat16(__m512 v) { return asFloat(bfloat16Bits(v)); }

AVX512_TARGET inline void store16(float* p, __m512 v) { _mm512_storeu_ps(p, v); }

// v rounded to bfloat16 as c10::BFloat16 rounds.
AVX512_TARGET inline void store16(c10::BFloat16* p, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(bfloat16Bits(v)));
}

// Rows r[0..15] of 16 words each become their columns: r[j] holds word j of every row.
AVX512_TARGET inline void transpose16(__m512i r[16]) {
  __m512i t[16], u[16];
  for (int p = 0; p < 8; ++p) {
    t[2 * p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
    t[2 * p + 1] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
  }
  // u[4q + c], lane L: word 4L + c of rows 4q ... 4q + 3.
  for (int q = 0; q < 4; ++q) {
    u[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88), v1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);
    const __m512i w0 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88);
    const __m512i w1 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);
    r[c] = _mm512_shuffle_i32x4(v0, w0, 0x88);
    r[8 + c] = _mm512_shuffle_i32x4(v0, w0, 0xdd);
    r[4 + c] = _mm512_shuffle_i32x4(v1, w1, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(v1, w1, 0xdd);
  }
}

}  // namespace core::avx512

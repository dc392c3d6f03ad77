#pragma once
// Float32 lanes as one type per vector width, so that a kernel is written once as a template over
// its lanes and built once per CPU class: Lanes8 (AVX2 and FMA) and Lanes16 (AVX-512 F). Both
// take the same steps with the same roundings; where a kernel sums across lanes it sums chunks of
// sixteen values, which Lanes8 holds in two registers and folds as Lanes16 folds one, so that both
// give the same bits. A kernel's functions carry its width's target (AVX2_TARGET,
// AVX512_TARGET) so that these inline into them.

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"

#include <immintrin.h>

#include <cstdint>

#define LANES_INLINE __attribute__((always_inline)) static inline

namespace core {

struct Lanes8 {
  using V = __m256;
  static constexpr int64_t kLanes = 8;
  static constexpr int kPerChunk = 2;  // registers per chunk of sixteen values

  AVX2_TARGET LANES_INLINE V zero() { return _mm256_setzero_ps(); }
  AVX2_TARGET LANES_INLINE V set1(float x) { return _mm256_set1_ps(x); }
  AVX2_TARGET LANES_INLINE V load(const float* p) { return _mm256_loadu_ps(p); }
  AVX2_TARGET LANES_INLINE void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  AVX2_TARGET LANES_INLINE float first(V v) { return _mm256_cvtss_f32(v); }
  AVX2_TARGET LANES_INLINE V add(V a, V b) { return _mm256_add_ps(a, b); }
  AVX2_TARGET LANES_INLINE V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  AVX2_TARGET LANES_INLINE V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  AVX2_TARGET LANES_INLINE V max(V a, V b) { return _mm256_max_ps(a, b); }
  AVX2_TARGET LANES_INLINE V min(V a, V b) { return _mm256_min_ps(a, b); }
  // a * b + c and c - a * b, one rounding each.
  AVX2_TARGET LANES_INLINE V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  AVX2_TARGET LANES_INLINE V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  AVX2_TARGET LANES_INLINE V div(V a, V b) { return _mm256_div_ps(a, b); }
  AVX2_TARGET LANES_INLINE V abs(V v) { return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }
  AVX2_TARGET LANES_INLINE V roundNearest(V v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  AVX2_TARGET LANES_INLINE float maxOf(V v) { return avx2::max8(v); }

  // Lane masks: the lanes that hold finite values, v kept where set (0 elsewhere), and the mask
  // as bits (lane i in bit i).
  using Mask = __m256;
  AVX2_TARGET LANES_INLINE Mask finite(V x) {
    const __m256i exponent = _mm256_set1_epi32(0x7F800000);
    const __m256i e = _mm256_and_si256(_mm256_castps_si256(x), exponent);
    return _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpeq_epi32(e, exponent), _mm256_set1_epi32(-1)));
  }
  AVX2_TARGET LANES_INLINE V keep(Mask m, V v) { return _mm256_and_ps(m, v); }
  AVX2_TARGET LANES_INLINE uint32_t bits(Mask m) { return static_cast<uint32_t>(_mm256_movemask_ps(m)); }

  // int8 codes of the lanes: nearest (ties to even), within [-127, 127], NaN as -127; and the same
  // plus 128 as bytes.
  AVX2_TARGET LANES_INLINE void storeCodes(int8_t* p, V x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), codes(x)); }
  AVX2_TARGET LANES_INLINE void storeBiasedCodes(uint8_t* p, V x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_add_epi8(codes(x), _mm_set1_epi8(static_cast<char>(128))));
  }

  // p * 2^n for whole n in [-150, 128], rounded once as AVX-512's scalef rounds it: by two powers
  // of two that are normal numbers, the first product exact.
  AVX2_TARGET LANES_INLINE V scale2n(V p, V n) {
    const __m256i e = _mm256_cvtps_epi32(n);
    const __m256i half = _mm256_srai_epi32(e, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const V a = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const V b = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(e, half), bias), 23));
    return _mm256_mul_ps(_mm256_mul_ps(p, a), b);
  }

  // v where x is not `value` (an ordered comparison: NaN lanes count as equal), 0 elsewhere.
  AVX2_TARGET LANES_INLINE V keepWhereNot(V v, V x, V value) { return _mm256_and_ps(v, _mm256_cmp_ps(x, value, _CMP_NEQ_OQ)); }

  // The first n lanes (0 <= n <= 8) from p, the rest `fill`; nothing past them is read.
  AVX2_TARGET LANES_INLINE V loadFirst(const float* p, int64_t n, float fill) {
    const __m256i live = countMask(n);
    return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, live), _mm256_castsi256_ps(live));
  }
  AVX2_TARGET LANES_INLINE void storeFirst(float* p, V v, int64_t n) { _mm256_maskstore_ps(p, countMask(n), v); }
  // bfloat16 storage: values widened exactly, and rounded as c10::BFloat16 rounds (nearest, ties
  // to even, NaN as 0x7FC0).
  AVX2_TARGET LANES_INLINE V load(const c10::BFloat16* p) { return avx2::load8(p); }
  AVX2_TARGET LANES_INLINE V roundBfloat16(V v) { return _mm256_castsi256_ps(_mm256_slli_epi32(bfloat16Bits(v), 16)); }
  AVX2_TARGET LANES_INLINE void store(c10::BFloat16* p, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packBits(bfloat16Bits(v)));
  }
  AVX2_TARGET LANES_INLINE void storeBfloat16First(uint16_t* p, V v, int64_t n) {
    alignas(16) uint16_t bits[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(bits), packBits(bfloat16Bits(v)));
    for (int64_t i = 0; i < n; ++i) p[i] = bits[i];
  }
  // table[bits of index lane] as bfloat16 values widened; the table has one padding entry.
  AVX2_TARGET LANES_INLINE V gatherBfloat16(const uint16_t* table, const c10::BFloat16* index) {
    const __m256i i = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(index)));
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), i, 2);
    return _mm256_castsi256_ps(_mm256_slli_epi32(words, 16));
  }

  // The sum and the maximum of a chunk of sixteen values, in Lanes16's order.
  AVX2_TARGET LANES_INLINE float sumChunk(const V (&c)[kPerChunk]) { return avx2::sum8(_mm256_add_ps(c[1], c[0])); }
  AVX2_TARGET LANES_INLINE float maxChunk(const V (&c)[kPerChunk]) { return avx2::max8(_mm256_max_ps(c[1], c[0])); }

 private:
  AVX2_TARGET LANES_INLINE __m256i countMask(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The bfloat16 bits of each lane in its low half.
  AVX2_TARGET LANES_INLINE __m256i bfloat16Bits(V v) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    const __m256i h = _mm256_srli_epi32(_mm256_add_epi32(bits, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF))), 16);
    return _mm256_blendv_epi8(h, _mm256_set1_epi32(0x7FC0), _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
  }
  AVX2_TARGET LANES_INLINE __m128i codes(V x) {
    V r = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
    const __m256i i = _mm256_cvtps_epi32(r);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    return _mm_packs_epi16(words, words);
  }
  // Eight low halves as eight 16-bit values.
  AVX2_TARGET LANES_INLINE __m128i packBits(__m256i h) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(h, h), 0x08));
  }
};

struct Lanes16 {
  using V = __m512;
  static constexpr int64_t kLanes = 16;
  static constexpr int kPerChunk = 1;

  AVX512_TARGET LANES_INLINE V zero() { return _mm512_setzero_ps(); }
  AVX512_TARGET LANES_INLINE V set1(float x) { return _mm512_set1_ps(x); }
  AVX512_TARGET LANES_INLINE V load(const float* p) { return _mm512_loadu_ps(p); }
  AVX512_TARGET LANES_INLINE void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  AVX512_TARGET LANES_INLINE float first(V v) { return _mm512_cvtss_f32(v); }
  AVX512_TARGET LANES_INLINE V add(V a, V b) { return _mm512_add_ps(a, b); }
  AVX512_TARGET LANES_INLINE V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  AVX512_TARGET LANES_INLINE V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  AVX512_TARGET LANES_INLINE V max(V a, V b) { return _mm512_max_ps(a, b); }
  AVX512_TARGET LANES_INLINE V min(V a, V b) { return _mm512_min_ps(a, b); }
  AVX512_TARGET LANES_INLINE V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  AVX512_TARGET LANES_INLINE V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  AVX512_TARGET LANES_INLINE V div(V a, V b) { return _mm512_div_ps(a, b); }
  AVX512_TARGET LANES_INLINE V abs(V v) { return _mm512_abs_ps(v); }
  AVX512_TARGET LANES_INLINE V roundNearest(V v) {
    return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  AVX512_TARGET LANES_INLINE float maxOf(V v) { return _mm512_reduce_max_ps(v); }

  using Mask = __mmask16;
  AVX512_TARGET LANES_INLINE Mask finite(V x) {
    const __m512i exponent = _mm512_set1_epi32(0x7F800000);
    return _mm512_cmpneq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(x), exponent), exponent);
  }
  AVX512_TARGET LANES_INLINE V keep(Mask m, V v) { return _mm512_maskz_mov_ps(m, v); }
  AVX512_TARGET LANES_INLINE uint32_t bits(Mask m) { return m; }
  AVX512_TARGET LANES_INLINE void storeCodes(int8_t* p, V x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), codes(x)); }
  AVX512_TARGET LANES_INLINE void storeBiasedCodes(uint8_t* p, V x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(codes(x), _mm_set1_epi8(static_cast<char>(128))));
  }
  AVX512_TARGET LANES_INLINE V scale2n(V p, V n) { return _mm512_scalef_ps(p, n); }
  AVX512_TARGET LANES_INLINE V keepWhereNot(V v, V x, V value) {
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, value, _CMP_NEQ_OQ), v);
  }
  AVX512_TARGET LANES_INLINE V loadFirst(const float* p, int64_t n, float fill) {
    return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), countMask(n), p);
  }
  AVX512_TARGET LANES_INLINE void storeFirst(float* p, V v, int64_t n) { _mm512_mask_storeu_ps(p, countMask(n), v); }
  AVX512_TARGET LANES_INLINE V load(const c10::BFloat16* p) { return avx512::load16(p); }
  AVX512_TARGET LANES_INLINE V roundBfloat16(V v) { return avx512::roundBfloat16(v); }
  AVX512_TARGET LANES_INLINE void store(c10::BFloat16* p, V v) { avx512::store16(p, v); }
  AVX512_TARGET LANES_INLINE void storeBfloat16First(uint16_t* p, V v, int64_t n) {
    _mm512_mask_cvtepi32_storeu_epi16(p, countMask(n), avx512::bfloat16Bits(v));
  }
  AVX512_TARGET LANES_INLINE V gatherBfloat16(const uint16_t* table, const c10::BFloat16* index) {
    const __m512i i = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_i32gather_epi32(i, table, 2), 16));
  }
  AVX512_TARGET LANES_INLINE float sumChunk(const V (&c)[kPerChunk]) { return _mm512_reduce_add_ps(c[0]); }
  AVX512_TARGET LANES_INLINE float maxChunk(const V (&c)[kPerChunk]) { return _mm512_reduce_max_ps(c[0]); }

 private:
  AVX512_TARGET LANES_INLINE __mmask16 countMask(int64_t n) {
    return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
  }
  AVX512_TARGET LANES_INLINE __m128i codes(V x) {
    V r = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    return _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(r));
  }
};

}  // namespace core

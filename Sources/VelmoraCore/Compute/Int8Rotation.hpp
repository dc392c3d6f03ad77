#pragma once
// ConvRot's block Hadamard rotation on 16 lanes, a group held in registers: the radix-4 stages of
// the portable row step, every sum in its order ((x0 ± x1) ± x2) ± x3, so that every path gives
// the same bits. Callers carry AVX512_TARGET too.

#include <immintrin.h>

#include <cstdint>

#include "VelmoraCore/Compute/Avx512.hpp"

namespace core::int8::quant {

// x with the sign bits of `sign` flipped.
AVX512_TARGET inline __m512 flip(__m512 x, __m512i sign) {
  return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), sign));
}

// p0..p3 broadcast from the four positions of every block; n0..n3 flip the terms of the block's
// H_4 row that are subtracted.
AVX512_TARGET inline __m512 hadamardStep(__m512 p0, __m512 p1, __m512 p2, __m512 p3, __m512i n0, __m512i n1,
                                         __m512i n2, __m512i n3) {
  return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(flip(p0, n0), flip(p1, n1)), flip(p2, n2)), flip(p3, n3));
}

// Sign bits per lane for the blocks of a stage: lanes at position d (of 4) negate term 3 - d.
AVX512_TARGET inline __m512i termSign(int term, int positionShift) {
  alignas(64) int32_t lanes[16];
  for (int i = 0; i < 16; ++i) lanes[i] = ((i >> positionShift) & 3) == 3 - term ? int32_t(0x80000000u) : 0;
  return _mm512_load_si512(lanes);
}

// The sign sets of the stages of stride 1 and 4.
struct StageSigns {
  __m512i s1[4], s4[4];
};

AVX512_TARGET inline StageSigns stageSigns() {
  StageSigns s;
  for (int t = 0; t < 4; ++t) {
    s.s1[t] = termSign(t, 0);
    s.s4[t] = termSign(t, 2);
  }
  return s;
}

// The stages of stride 1 and 4 on 16 values in registers (a block of 16 holds whole blocks of both).
AVX512_TARGET inline __m512 smallStages(__m512 v, int64_t group, const StageSigns& s) {
  v = hadamardStep(_mm512_permute_ps(v, 0x00), _mm512_permute_ps(v, 0x55), _mm512_permute_ps(v, 0xAA),
                   _mm512_permute_ps(v, 0xFF), s.s1[0], s.s1[1], s.s1[2], s.s1[3]);
  if (group < 16) return v;
  return hadamardStep(_mm512_shuffle_f32x4(v, v, 0x00), _mm512_shuffle_f32x4(v, v, 0x55),
                      _mm512_shuffle_f32x4(v, v, 0xAA), _mm512_shuffle_f32x4(v, v, 0xFF), s.s4[0], s.s4[1],
                      s.s4[2], s.s4[3]);
}

// The stage of stride 16 * span on v[0 ... 4 * span * blocks - 1], one vector per 16 values: the
// wide stage of the row with its operands in registers.
AVX512_TARGET inline void registerStage(__m512* v, int span, int blocks) {
  const __m512i neg = _mm512_set1_epi32(static_cast<int>(0x80000000u)), pos = _mm512_setzero_si512();
  for (int b = 0; b < blocks; ++b) {
    __m512* p = v + b * 4 * span;
    for (int t = 0; t < span; ++t) {
      const __m512 p0 = p[t], p1 = p[span + t], p2 = p[2 * span + t], p3 = p[3 * span + t];
      p[t] = hadamardStep(p0, p1, p2, p3, pos, pos, pos, neg);
      p[span + t] = hadamardStep(p0, p1, p2, p3, pos, pos, neg, pos);
      p[2 * span + t] = hadamardStep(p0, p1, p2, p3, pos, neg, pos, pos);
      p[3 * span + t] = hadamardStep(p0, p1, p2, p3, neg, pos, pos, pos);
    }
  }
}

// Vectors per group of G values (a group of 4 rotates within one vector of 16 values).
template <int G>
inline constexpr int kGroupVectors = G < 16 ? 1 : G / 16;

// The unnormalised rotation of one group of G values held as kGroupVectors<G> vectors.
template <int G>
AVX512_TARGET inline void rotateGroupInRegisters(__m512* v, const StageSigns& s) {
  for (int i = 0; i < kGroupVectors<G>; ++i) v[i] = smallStages(v[i], G, s);
  if constexpr (G >= 64) registerStage(v, 1, kGroupVectors<G> / 4);
  if constexpr (G >= 256) registerStage(v, 4, 1);
}

// One group of G bfloat16 values from x rotated and normalised in registers, not yet rounded: the
// row rotation's step, wherever its result goes next.
template <int G>
AVX512_TARGET inline void loadRotatedGroup(const c10::BFloat16* x, __m512 norm, const StageSigns& s, __m512* v) {
  for (int i = 0; i < kGroupVectors<G>; ++i) v[i] = avx512::load16(x + 16 * i);
  rotateGroupInRegisters<G>(v, s);
  for (int i = 0; i < kGroupVectors<G>; ++i) v[i] = _mm512_mul_ps(v[i], norm);
}

}  // namespace core::int8::quant

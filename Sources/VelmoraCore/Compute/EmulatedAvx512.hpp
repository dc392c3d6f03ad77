#pragma once
// AVX-512 (F, BW, VL, DQ, VNNI, BF16) as AVX2 code, for the emulated test build only
// (-DVELMORA_EMULATE_AVX512=ON): SIMDe's forms of the intrinsics under their own names, and exact
// stand-ins for those SIMDe 0.7.4 lacks or gets wrong. Each stand-in gives the instruction's (or
// for a sequence such as reduce_add, the compiler's own sequence's) result bit for bit;
// EmulatedAvx512Tests checks each against its published definition. None of it is fast.
#ifndef VELMORA_EMULATE_AVX512
#error "EmulatedAvx512.hpp belongs to the emulated test build (-DVELMORA_EMULATE_AVX512=ON)"
#endif

// Everything SIMDe includes comes first, so that no declaration of the standard library takes
// the target below.
#include <cfenv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
// GCC's C++ front end does not define __AVX2__ and the like under a target pragma: SIMDe is told.
#define SIMDE_X86_AVX2_NATIVE
#define SIMDE_X86_FMA_NATIVE
#define SIMDE_X86_F16C_NATIVE
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#define EMULATED_INLINE __attribute__((always_inline)) inline

namespace core::emulated {

// The 256-bit halves of a 512-bit vector, and back.
template <typename H, typename W>
EMULATED_INLINE H half(W v, int i) {
  H h;
  std::memcpy(&h, reinterpret_cast<const char*>(&v) + 32 * i, sizeof h);
  return h;
}
template <typename W, typename H>
EMULATED_INLINE W joined(H lo, H hi) {
  W w;
  std::memcpy(&w, &lo, sizeof lo);
  std::memcpy(reinterpret_cast<char*>(&w) + sizeof lo, &hi, sizeof hi);
  return w;
}
EMULATED_INLINE __m256 lo(__m512 v) { return half<__m256>(v, 0); }
EMULATED_INLINE __m256 hi(__m512 v) { return half<__m256>(v, 1); }
EMULATED_INLINE __m256i lo(__m512i v) { return half<__m256i>(v, 0); }
EMULATED_INLINE __m256i hi(__m512i v) { return half<__m256i>(v, 1); }
EMULATED_INLINE __m512 join(__m256 l, __m256 h) { return joined<__m512>(l, h); }
EMULATED_INLINE __m512i join(__m256i l, __m256i h) { return joined<__m512i>(l, h); }

// Eight lanes set where bits 0..7 of k are.
EMULATED_INLINE __m256i laneMask(unsigned k) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(k)), bit), bit);
}

// --- Arithmetic with the rounding of the instruction's immediate (the _round_ forms) -----------
// The rounding immediate (an _MM_FROUND_TO_* direction, or _MM_FROUND_CUR_DIRECTION) as the
// MXCSR the operation runs under; _MM_FROUND_NO_EXC is implied, as it is by embedded rounding.
EMULATED_INLINE unsigned roundingCsr(unsigned csr, int rounding) {
  if (rounding & _MM_FROUND_CUR_DIRECTION) return csr;
  return (csr & ~0x6000u) | (static_cast<unsigned>(rounding & 3) << 13);
}

// The operation runs in assembly: the compiler may neither fuse it into an FMA nor move it past
// the MXCSR it runs under, and the caller's status flags stay as they were.
#define EMULATED_ROUNDED_OP(name, insn, V)                                                        \
  EMULATED_INLINE V name(V a, V b, int rounding) {                                               \
    V r;                                                                                         \
    const unsigned csr = _mm_getcsr(), mode = roundingCsr(csr, rounding);                        \
    if (mode == csr) {                                                                           \
      __asm__(insn " %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));                 \
      return r;                                                                                  \
    }                                                                                            \
    unsigned saved = 0;                                                                          \
    __asm__("vstmxcsr %[saved]\n\tvldmxcsr %[mode]\n\t" insn " %[b], %[a], %[r]\n\tvldmxcsr %[saved]" \
            : [r] "=&x"(r), [saved] "=m"(saved)                                                  \
            : [a] "x"(a), [b] "x"(b), [mode] "m"(mode));                                         \
    return r;                                                                                    \
  }
EMULATED_ROUNDED_OP(add8, "vaddps", __m256)
EMULATED_ROUNDED_OP(mul8, "vmulps", __m256)
EMULATED_ROUNDED_OP(div8, "vdivps", __m256)
EMULATED_ROUNDED_OP(addss, "vaddss", __m128)
EMULATED_ROUNDED_OP(mulss, "vmulss", __m128)
#undef EMULATED_ROUNDED_OP

EMULATED_INLINE __m256 sqrt8(__m256 a, int rounding) {
  __m256 r;
  const unsigned csr = _mm_getcsr(), mode = roundingCsr(csr, rounding);
  if (mode == csr) {
    __asm__("vsqrtps %[a], %[r]" : [r] "=x"(r) : [a] "x"(a));
    return r;
  }
  unsigned saved = 0;
  __asm__("vstmxcsr %[saved]\n\tvldmxcsr %[mode]\n\tvsqrtps %[a], %[r]\n\tvldmxcsr %[saved]"
          : [r] "=&x"(r), [saved] "=m"(saved)
          : [a] "x"(a), [mode] "m"(mode));
  return r;
}

EMULATED_INLINE __m512 addRound(__m512 a, __m512 b, int r) { return join(add8(lo(a), lo(b), r), add8(hi(a), hi(b), r)); }
EMULATED_INLINE __m512 mulRound(__m512 a, __m512 b, int r) { return join(mul8(lo(a), lo(b), r), mul8(hi(a), hi(b), r)); }
EMULATED_INLINE __m512 divRound(__m512 a, __m512 b, int r) { return join(div8(lo(a), lo(b), r), div8(hi(a), hi(b), r)); }
EMULATED_INLINE __m512 sqrtRound(__m512 a, int r) { return join(sqrt8(lo(a), r), sqrt8(hi(a), r)); }

// --- Conversions ---------------------------------------------------------------------------------
EMULATED_INLINE __m512 cvtepi32_ps(__m512i a) { return join(_mm256_cvtepi32_ps(lo(a)), _mm256_cvtepi32_ps(hi(a))); }
EMULATED_INLINE __m512i cvtps_epi32(__m512 a) { return join(_mm256_cvtps_epi32(lo(a)), _mm256_cvtps_epi32(hi(a))); }
EMULATED_INLINE __m512i cvttps_epi32(__m512 a) { return join(_mm256_cvttps_epi32(lo(a)), _mm256_cvttps_epi32(hi(a))); }
EMULATED_INLINE __m512 cvtph_ps(__m256i a) {
  return join(_mm256_cvtph_ps(_mm256_castsi256_si128(a)), _mm256_cvtph_ps(_mm256_extracti128_si256(a, 1)));
}
EMULATED_INLINE __m512i cvtepi8_epi32(__m128i a) {
  return join(_mm256_cvtepi8_epi32(a), _mm256_cvtepi8_epi32(_mm_srli_si128(a, 8)));
}
EMULATED_INLINE __m512i cvtepu16_epi32(__m256i a) {
  return join(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(a)), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1)));
}
// The low 16 bits of each lane (truncation, as VPMOVDW), in lane order.
EMULATED_INLINE __m256i cvtepi32_epi16(__m512i a) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i packed = _mm256_packus_epi32(_mm256_and_si256(lo(a), low), _mm256_and_si256(hi(a), low));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}
// The low 8 bits of each lane (truncation, as VPMOVDB), in lane order.
EMULATED_INLINE __m128i cvtepi32_epi8(__m512i a) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i words = _mm256_packus_epi32(_mm256_and_si256(lo(a), low), _mm256_and_si256(hi(a), low));
  const __m256i bytes = _mm256_packus_epi16(words, words);
  // Doublewords 0, 4, 1 and 5 hold lanes 0-3, 4-7, 8-11 and 12-15.
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
  return _mm256_castsi256_si128(ordered);
}
EMULATED_INLINE float cvtss_f32(__m512 a) { return _mm256_cvtss_f32(lo(a)); }

// --- Lane moves ----------------------------------------------------------------------------------
EMULATED_INLINE __m256 extractf32x8(__m512 a, int i) { return (i & 1) ? hi(a) : lo(a); }
template <int Imm>
EMULATED_INLINE __m512 permutePs(__m512 a) {
  return join(_mm256_permute_ps(lo(a), Imm), _mm256_permute_ps(hi(a), Imm));
}
template <int Imm>
EMULATED_INLINE __m512i sraiEpi32(__m512i a) {
  return join(_mm256_srai_epi32(lo(a), Imm), _mm256_srai_epi32(hi(a), Imm));
}
template <int Scale>
EMULATED_INLINE __m512i i32gatherEpi32(__m512i index, const void* base) {
  const int* b = static_cast<const int*>(base);
  return join(_mm256_i32gather_epi32(b, lo(index), Scale), _mm256_i32gather_epi32(b, hi(index), Scale));
}

// --- Masks, masked loads and stores (no element outside the mask is read or written) -----------
EMULATED_INLINE __mmask16 cmpneqEpi32Mask(__m512i a, __m512i b) {
  const unsigned eqLo = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(lo(a), lo(b)))));
  const unsigned eqHi = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(hi(a), hi(b)))));
  return static_cast<__mmask16>(~(eqLo | (eqHi << 8)) & 0xFFFFu);
}
EMULATED_INLINE __m512 maskzLoaduPs(__mmask16 k, const void* p) {
  const float* f = static_cast<const float*>(p);
  return join(_mm256_maskload_ps(f, laneMask(k & 0xFF)), _mm256_maskload_ps(f + 8, laneMask(k >> 8)));
}
EMULATED_INLINE __m512 maskLoaduPs(__m512 src, __mmask16 k, const void* p) {
  const __m512 loaded = maskzLoaduPs(k, p);
  return join(_mm256_blendv_ps(lo(src), lo(loaded), _mm256_castsi256_ps(laneMask(k & 0xFF))),
              _mm256_blendv_ps(hi(src), hi(loaded), _mm256_castsi256_ps(laneMask(k >> 8))));
}
EMULATED_INLINE __m512i maskzLoaduEpi32(__mmask16 k, const void* p) {
  const int* i = static_cast<const int*>(p);
  return join(_mm256_maskload_epi32(i, laneMask(k & 0xFF)), _mm256_maskload_epi32(i + 8, laneMask(k >> 8)));
}
EMULATED_INLINE void maskStoreuPs(void* p, __mmask16 k, __m512 v) {
  float* f = static_cast<float*>(p);
  _mm256_maskstore_ps(f, laneMask(k & 0xFF), lo(v));
  _mm256_maskstore_ps(f + 8, laneMask(k >> 8), hi(v));
}
// The low 16 bits of the lanes in k, stored to 16-bit elements.
EMULATED_INLINE void maskCvtepi32StoreuEpi16(void* p, __mmask16 k, __m512i v) {
  alignas(64) int32_t lanes[16];
  std::memcpy(lanes, &v, sizeof lanes);
  for (int i = 0; i < 16; ++i) {
    if (k >> i & 1) {
      const uint16_t w = static_cast<uint16_t>(lanes[i]);
      std::memcpy(static_cast<char*>(p) + 2 * i, &w, 2);
    }
  }
}
EMULATED_INLINE void maskStoreuEpi16(void* p, __mmask16 k, __m256i v) {
  alignas(32) uint16_t words[16];
  std::memcpy(words, &v, sizeof words);
  for (int i = 0; i < 16; ++i) {
    if (k >> i & 1) std::memcpy(static_cast<char*>(p) + 2 * i, &words[i], 2);
  }
}
EMULATED_INLINE __m256i maskzLoaduEpi16(__mmask16 k, const void* p) {
  alignas(32) uint16_t words[16] = {};
  for (int i = 0; i < 16; ++i) {
    if (k >> i & 1) std::memcpy(&words[i], static_cast<const char*>(p) + 2 * i, 2);
  }
  __m256i v;
  std::memcpy(&v, words, sizeof v);
  return v;
}

// --- Reductions: the compiler's own sequences (upper half op lower half, down to one lane) ------
EMULATED_INLINE float reduceAddPs(__m512 a) {
  const __m256 t3 = _mm256_add_ps(hi(a), lo(a));
  const __m128 t6 = _mm_add_ps(_mm256_extractf128_ps(t3, 1), _mm256_castps256_ps128(t3));
  const __m128 t8 = _mm_add_ps(t6, _mm_permute_ps(t6, 0x4E));
  return _mm_cvtss_f32(t8) + _mm_cvtss_f32(_mm_permute_ps(t8, 0x55));
}
EMULATED_INLINE float reduceMaxPs(__m512 a) {
  const __m256 t3 = _mm256_max_ps(hi(a), lo(a));
  const __m128 t6 = _mm_max_ps(_mm256_extractf128_ps(t3, 1), _mm256_castps256_ps128(t3));
  const __m128 t8 = _mm_max_ps(t6, _mm_permute_ps(t6, 0x4E));
  return _mm_cvtss_f32(_mm_max_ps(t8, _mm_permute_ps(t8, 0x11)));
}
EMULATED_INLINE int reduceAddEpi32(__m512i a) {
  const __m256i t3 = _mm256_add_epi32(hi(a), lo(a));
  const __m128i t6 = _mm_add_epi32(_mm256_extracti128_si256(t3, 1), _mm256_castsi256_si128(t3));
  const __m128i t8 = _mm_add_epi32(t6, _mm_shuffle_epi32(t6, 0x4E));
  return static_cast<int>(static_cast<uint32_t>(_mm_cvtsi128_si32(t8)) +
                          static_cast<uint32_t>(_mm_extract_epi32(t8, 1)));
}
EMULATED_INLINE long long reduceAddEpi64(__m512i a) {
  const __m256i t3 = _mm256_add_epi64(hi(a), lo(a));
  const __m128i t6 = _mm_add_epi64(_mm256_extracti128_si256(t3, 1), _mm256_castsi256_si128(t3));
  return static_cast<long long>(static_cast<uint64_t>(_mm_cvtsi128_si64(t6)) +
                                static_cast<uint64_t>(_mm_extract_epi64(t6, 1)));
}

// --- What SIMDe 0.7.4 gets wrong -----------------------------------------------------------------
// Whole numbers in the immediate's direction (VRNDSCALEPS with M = 0; its low four bits mean what
// ROUNDPS's do). SIMDe's macro shifts its unparenthesised immediate, so that
// _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC reads as M = 1: halves instead of whole numbers.
template <int Imm>
EMULATED_INLINE __m512 roundscalePs(__m512 a) {
  static_assert((Imm >> 4) == 0, "only whole numbers (M = 0) are emulated");
  return join(_mm256_round_ps(lo(a), Imm & 15), _mm256_round_ps(hi(a), Imm & 15));
}

// |a| by clearing the sign bit (VPANDD): -0 gives +0 and a NaN loses its sign.
EMULATED_INLINE __m512 absPs(__m512 a) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  return join(_mm256_and_ps(lo(a), magnitude), _mm256_and_ps(hi(a), magnitude));
}

// a * 2^floor(b) rounded once under MXCSR (VSCALEFPS), with the instruction's special cases: in
// double precision the product is exact for every finite float a and every whole exponent that
// can matter (|floor(b)| clamped to 320), so that the one conversion back to float rounds.
EMULATED_INLINE __m256 scalef8(__m256 a, __m256 b) {
  const bool daz = (_mm_getcsr() & 0x40u) != 0;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 inf = _mm256_set1_ps(INFINITY);
  const __m256 zero = _mm256_setzero_ps();
  // Denormal operands count as zeros (of their signs) only under DAZ; told apart by their bits, as
  // comparisons under DAZ take them for zeros already.
  auto denormal = [](__m256 x) {
    const __m256i bits = _mm256_castps_si256(x), zeroBits = _mm256_setzero_si256();
    const __m256i exponentZero = _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x7F800000)), zeroBits);
    const __m256i mantissaZero = _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), zeroBits);
    return _mm256_castsi256_ps(_mm256_andnot_si256(mantissaZero, exponentZero));
  };
  const __m256 b0 = daz ? _mm256_blendv_ps(b, _mm256_andnot_ps(absMask, b), denormal(b)) : b;
  const __m256 a0 = daz ? _mm256_blendv_ps(a, _mm256_andnot_ps(absMask, a), denormal(a)) : a;
  const __m256 signA = _mm256_andnot_ps(absMask, a0);
  // The computed result: floor(b) whole and clamped, so that it converts to an integer.
  const __m256 n = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(b0), _mm256_set1_ps(-320.0f)), _mm256_set1_ps(320.0f));
  const __m256i ni = _mm256_cvtps_epi32(n);
  auto part = [&](__m128 x, __m128i e) {
    const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(e), _mm256_set1_epi64x(1023)), 52);
    return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(x), _mm256_castsi256_pd(bits)));
  };
  __m256 r = _mm256_set_m128(part(_mm256_extractf128_ps(a0, 1), _mm256_extracti128_si256(ni, 1)),
                             part(_mm256_castps256_ps128(a0), _mm256_castsi256_si128(ni)));
  // The special cases; each blend below overrides those above it (a NaN a wins over everything).
  const __m256 nanA = _mm256_cmp_ps(a0, a0, _CMP_UNORD_Q), nanB = _mm256_cmp_ps(b0, b0, _CMP_UNORD_Q);
  const __m256 quiet = _mm256_castsi256_ps(_mm256_set1_epi32(0x00400000));
  const __m256 indefinite = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0xFFC00000u)));
  const __m256 posInfB = _mm256_cmp_ps(b0, inf, _CMP_EQ_OQ), negInfB = _mm256_cmp_ps(b0, _mm256_sub_ps(zero, inf), _CMP_EQ_OQ);
  const __m256 absA = _mm256_and_ps(a0, absMask);
  const __m256 infA = _mm256_cmp_ps(absA, inf, _CMP_EQ_OQ), zeroA = _mm256_cmp_ps(a0, zero, _CMP_EQ_OQ);
  const __m256 finiteA = _mm256_cmp_ps(absA, inf, _CMP_LT_OQ);
  const __m256 nonzeroFiniteA = _mm256_andnot_ps(zeroA, finiteA);
  // Denorm/Norm a: +inf b gives inf, -inf b zero, each with a's sign.
  r = _mm256_blendv_ps(r, _mm256_or_ps(signA, inf), _mm256_and_ps(nonzeroFiniteA, posInfB));
  r = _mm256_blendv_ps(r, signA, _mm256_and_ps(nonzeroFiniteA, negInfB));
  // Zero a: +inf b is invalid; infinite a: -inf b is invalid.
  r = _mm256_blendv_ps(r, indefinite, _mm256_and_ps(zeroA, posInfB));
  r = _mm256_blendv_ps(r, indefinite, _mm256_and_ps(infA, negInfB));
  // Zero a with -inf b and infinite a with +inf b keep a (the computed product does already).
  r = _mm256_blendv_ps(r, a0, _mm256_or_ps(_mm256_and_ps(zeroA, negInfB), _mm256_and_ps(infA, posInfB)));
  // A NaN b with a number a: b quieted.
  r = _mm256_blendv_ps(r, _mm256_or_ps(b0, quiet), _mm256_andnot_ps(nanA, nanB));
  // A NaN a: quiet NaN a gives +inf with +inf b and +0 with -inf b; otherwise a quieted.
  const __m256 quietA = _mm256_and_ps(nanA, _mm256_castsi256_ps(_mm256_cmpeq_epi32(
      _mm256_and_si256(_mm256_castps_si256(a0), _mm256_castps_si256(quiet)), _mm256_castps_si256(quiet))));
  r = _mm256_blendv_ps(r, _mm256_or_ps(a0, quiet), nanA);
  r = _mm256_blendv_ps(r, inf, _mm256_and_ps(quietA, posInfB));
  r = _mm256_blendv_ps(r, zero, _mm256_and_ps(quietA, negInfB));
  return r;
}
EMULATED_INLINE __m512 scalefPs(__m512 a, __m512 b) { return join(scalef8(lo(a), lo(b)), scalef8(hi(a), hi(b))); }

// src + a[odd] b[odd] + a[even] b[even] per lane (VDPBF16PS): two FMAs in that order, each with
// denormal inputs as zeros, denormal results flushed and nearest rounding, MXCSR aside.
EMULATED_INLINE __m256 dpbf16x8(__m256 src, __m256i a, __m256i b) {
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m256 aOdd = _mm256_castsi256_ps(_mm256_and_si256(a, high)), bOdd = _mm256_castsi256_ps(_mm256_and_si256(b, high));
  const __m256 aEven = _mm256_castsi256_ps(_mm256_slli_epi32(a, 16)), bEven = _mm256_castsi256_ps(_mm256_slli_epi32(b, 16));
  const unsigned mode = 0x9FC0u;  // every exception masked, DAZ, FTZ, nearest
  unsigned saved = 0;
  __m256 acc = src;
  __asm__("vstmxcsr %[saved]\n\tvldmxcsr %[mode]\n\t"
          "vfmadd231ps %[bo], %[ao], %[acc]\n\t"
          "vfmadd231ps %[be], %[ae], %[acc]\n\t"
          "vldmxcsr %[saved]"
          : [acc] "+x"(acc), [saved] "=m"(saved)
          : [ao] "x"(aOdd), [bo] "x"(bOdd), [ae] "x"(aEven), [be] "x"(bEven), [mode] "m"(mode));
  return acc;
}
EMULATED_INLINE __m512 dpbf16Ps(__m512 src, __m512bh a, __m512bh b) {
  __m512i ai, bi;
  std::memcpy(&ai, &a, sizeof ai);
  std::memcpy(&bi, &b, sizeof bi);
  return join(dpbf16x8(lo(src), lo(ai), lo(bi)), dpbf16x8(hi(src), hi(ai), hi(bi)));
}

}  // namespace core::emulated

#pragma GCC pop_options

// The intrinsics' names for the stand-ins (GCC declares its own forms, for AVX-512 code only).
#undef _mm512_add_round_ps
#define _mm512_add_round_ps(a, b, r) ::core::emulated::addRound((a), (b), (r))
#undef _mm512_mul_round_ps
#define _mm512_mul_round_ps(a, b, r) ::core::emulated::mulRound((a), (b), (r))
#undef _mm512_div_round_ps
#define _mm512_div_round_ps(a, b, r) ::core::emulated::divRound((a), (b), (r))
#undef _mm512_sqrt_round_ps
#define _mm512_sqrt_round_ps(a, r) ::core::emulated::sqrtRound((a), (r))
#undef _mm_add_round_ss
#define _mm_add_round_ss(a, b, r) ::core::emulated::addss((a), (b), (r))
#undef _mm_mul_round_ss
#define _mm_mul_round_ss(a, b, r) ::core::emulated::mulss((a), (b), (r))
#undef _mm512_cvtepi32_ps
#define _mm512_cvtepi32_ps(a) ::core::emulated::cvtepi32_ps(a)
#undef _mm512_cvtps_epi32
#define _mm512_cvtps_epi32(a) ::core::emulated::cvtps_epi32(a)
#undef _mm512_cvttps_epi32
#define _mm512_cvttps_epi32(a) ::core::emulated::cvttps_epi32(a)
#undef _mm512_cvtph_ps
#define _mm512_cvtph_ps(a) ::core::emulated::cvtph_ps(a)
#undef _mm512_cvtepi8_epi32
#define _mm512_cvtepi8_epi32(a) ::core::emulated::cvtepi8_epi32(a)
#undef _mm512_cvtepu16_epi32
#define _mm512_cvtepu16_epi32(a) ::core::emulated::cvtepu16_epi32(a)
#undef _mm512_cvtepi32_epi16
#define _mm512_cvtepi32_epi16(a) ::core::emulated::cvtepi32_epi16(a)
#undef _mm512_cvtepi32_epi8
#define _mm512_cvtepi32_epi8(a) ::core::emulated::cvtepi32_epi8(a)
#undef _mm512_cvtss_f32
#define _mm512_cvtss_f32(a) ::core::emulated::cvtss_f32(a)
#undef _mm512_extractf32x8_ps
#define _mm512_extractf32x8_ps(a, i) ::core::emulated::extractf32x8((a), (i))
#undef _mm512_permute_ps
#define _mm512_permute_ps(a, imm) ::core::emulated::permutePs<(imm)>(a)
#undef _mm512_srai_epi32
#define _mm512_srai_epi32(a, imm) ::core::emulated::sraiEpi32<(imm)>(a)
#undef _mm512_i32gather_epi32
#define _mm512_i32gather_epi32(index, base, scale) ::core::emulated::i32gatherEpi32<(scale)>((index), (base))
#undef _mm512_cmpneq_epi32_mask
#define _mm512_cmpneq_epi32_mask(a, b) ::core::emulated::cmpneqEpi32Mask((a), (b))
#undef _mm512_maskz_loadu_ps
#define _mm512_maskz_loadu_ps(k, p) ::core::emulated::maskzLoaduPs((k), (p))
#undef _mm512_mask_loadu_ps
#define _mm512_mask_loadu_ps(src, k, p) ::core::emulated::maskLoaduPs((src), (k), (p))
#undef _mm512_maskz_loadu_epi32
#define _mm512_maskz_loadu_epi32(k, p) ::core::emulated::maskzLoaduEpi32((k), (p))
#undef _mm512_mask_storeu_ps
#define _mm512_mask_storeu_ps(p, k, v) ::core::emulated::maskStoreuPs((p), (k), (v))
#undef _mm512_mask_cvtepi32_storeu_epi16
#define _mm512_mask_cvtepi32_storeu_epi16(p, k, v) ::core::emulated::maskCvtepi32StoreuEpi16((p), (k), (v))
#undef _mm256_mask_storeu_epi16
#define _mm256_mask_storeu_epi16(p, k, v) ::core::emulated::maskStoreuEpi16((p), (k), (v))
#undef _mm256_maskz_loadu_epi16
#define _mm256_maskz_loadu_epi16(k, p) ::core::emulated::maskzLoaduEpi16((k), (p))
#undef _mm512_reduce_add_ps
#define _mm512_reduce_add_ps(a) ::core::emulated::reduceAddPs(a)
#undef _mm512_reduce_max_ps
#define _mm512_reduce_max_ps(a) ::core::emulated::reduceMaxPs(a)
#undef _mm512_reduce_add_epi32
#define _mm512_reduce_add_epi32(a) ::core::emulated::reduceAddEpi32(a)
#undef _mm512_reduce_add_epi64
#define _mm512_reduce_add_epi64(a) ::core::emulated::reduceAddEpi64(a)
#undef _mm512_abs_ps
#define _mm512_abs_ps(a) ::core::emulated::absPs(a)
#undef _mm512_scalef_ps
#define _mm512_scalef_ps(a, b) ::core::emulated::scalefPs((a), (b))
#undef _mm512_roundscale_ps
#define _mm512_roundscale_ps(a, imm) ::core::emulated::roundscalePs<(imm)>(a)
#undef _mm512_dpbf16_ps
#define _mm512_dpbf16_ps(src, a, b) ::core::emulated::dpbf16Ps((src), (a), (b))
// SIMDe has these, under its own names only.
#undef _mm512_shuffle_f32x4
#define _mm512_shuffle_f32x4(a, b, imm) simde_mm512_shuffle_f32x4((a), (b), (imm))
#undef _mm512_maskz_shuffle_f32x4
#define _mm512_maskz_shuffle_f32x4(k, a, b, imm) simde_mm512_maskz_shuffle_f32x4((k), (a), (b), (imm))

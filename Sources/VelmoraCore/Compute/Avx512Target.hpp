#pragma once
// The target of code written with AVX-512 instructions (F, BW, VL, DQ, VNNI, BF16), as an
// attribute and as a pragma. The test build VELMORA_EMULATE_AVX512 compiles that code to AVX2
// instead, over SIMDe and the stand-ins of EmulatedAvx512.hpp, so that every AVX-512 path runs
// (for its results, not its speed) on any AVX2 CPU. AVX512_OPAQUE(v) hides a vector's value from
// the optimiser (in its register; in memory where the build has no 512-bit registers).

#define AVX512_PRAGMA_TEXT(text) _Pragma(#text)

#ifdef VELMORA_EMULATE_AVX512
#include "VelmoraCore/Compute/EmulatedAvx512.hpp"
#define AVX512_TARGET_OF(features) __attribute__((target("avx2,fma,f16c")))
#define AVX512_TARGET_PRAGMA(features) AVX512_PRAGMA_TEXT(GCC target("avx2,fma,f16c"))
#define AVX512_OPAQUE(v) __asm__("" : "+m"(v))
#else
#define AVX512_TARGET_OF(features) __attribute__((target(features)))
#define AVX512_TARGET_PRAGMA(features) AVX512_PRAGMA_TEXT(GCC target(features))
#define AVX512_OPAQUE(v) __asm__("" : "+v"(v))
#endif

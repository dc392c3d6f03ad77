#pragma once
// SLEEF's 16-lane float32 functions, for files built with AVX-512 F enabled throughout (its
// header declares them only then). The emulated test build enables AVX2 there instead and takes
// each as its 8-lane form on both halves.

#include <immintrin.h>
#include <sleef.h>

#ifdef VELMORA_EMULATE_AVX512
#include "VelmoraCore/Compute/Avx512Target.hpp"

namespace core::emulated {

inline __m512 expf16(__m512 x) { return join(Sleef_expf8_u10(lo(x)), Sleef_expf8_u10(hi(x))); }
inline __m512 sinf16(__m512 x) { return join(Sleef_sinf8_u35(lo(x)), Sleef_sinf8_u35(hi(x))); }

}  // namespace core::emulated

#define Sleef_expf16_u10(x) ::core::emulated::expf16(x)
#define Sleef_sinf16_u35(x) ::core::emulated::sinf16(x)
#endif

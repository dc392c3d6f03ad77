#pragma once
// The bfloat16 rows of the fused elementwise steps on AVX2 or AVX-512 lanes, bit for bit the
// portable loops of H3FusedOps.cpp (every multiply and add rounded on its own, never fused into
// an FMA).
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>

namespace h3::fusedrows {

// Whether the CPU class has lanes for them (AVX2 at least).
bool available();

// out = n * (1 + scale) + shift, each step rounded to bfloat16.
void modulate(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift, c10::BFloat16* out,
              int64_t width);
// out = silu[a] * b rounded, with silu the bfloat16 bits of a * sigmoid(a) for every bfloat16 a,
// indexed by a's bits, with one padding entry for four-byte gathers.
void swiglu(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out,
            int64_t width);

// Channel j of x rotated with channel j + half by (cos, sin) for j < half, each product and sum
// rounded to bfloat16; channels from 2 half to d copied.
void rope(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin, c10::BFloat16* out, int64_t half,
          int64_t d);

// Float16 rows on 8 lanes through F16C, where the class has AVX2 (halfAvailable): out = x + y *
// gate and out = a * b (a float32), each in float32 and rounded once, bit for bit the portable
// loops.
bool halfAvailable();
void gatedAddHalf(const c10::Half* x, const c10::Half* y, const c10::Half* gate, c10::Half* out, int64_t width);
void productHalf(const float* a, const c10::Half* b, c10::Half* out, int64_t n);

// The loops of one lane width, which the functions above choose by CPU class.
struct Kernels {
  void (*modulate)(const c10::BFloat16*, const c10::BFloat16*, const c10::BFloat16*, c10::BFloat16*, int64_t);
  void (*swiglu)(const c10::BFloat16*, const c10::BFloat16*, const uint16_t*, c10::BFloat16*, int64_t);
  void (*rope)(const c10::BFloat16*, const c10::BFloat16*, const c10::BFloat16*, c10::BFloat16*, int64_t, int64_t);
};
const Kernels& lanesAvx2();
const Kernels& lanesAvx512();

}  // namespace h3::fusedrows

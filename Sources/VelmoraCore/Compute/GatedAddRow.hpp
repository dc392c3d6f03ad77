#pragma once
// One bfloat16 row of a gated residual, x + y * gate, for the blocks' fused element-wise loops.

#include <c10/util/BFloat16.h>

#include <cstdint>

namespace core::detail {

// out = x + y * gate in float32, the product rounded on its own (never fused into an FMA with the
// sum), then rounded once to bfloat16: the bits of (x.float + y.float * gate.float).to(bfloat16).
// Needs AVX-512 (core::avx512::supported()).
void gatedAddRow(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate, c10::BFloat16* out,
                 int64_t width);
// The same on 8 lanes; needs AVX2 (core::avx2::supported()).
void gatedAddRowAvx2(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate, c10::BFloat16* out,
                     int64_t width);
// The same bits on the widest lanes the CPU class has, portable where it has none.
void gatedAddRows(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate, c10::BFloat16* out,
                  int64_t width);

}  // namespace core::detail

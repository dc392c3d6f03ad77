/*
 * Computes x + y * gate over one bfloat16 row, sixteen or eight lanes at a time or value by value,
 * and gatedAddRows picks the form from the CPU at run time. Both vector forms finish the values
 * past their last full vector in a scalar tail that rounds in the same two steps, so a value's
 * bits do not depend on its place in the row.
 */
#include "VelmoraCore/Compute/GatedAddRow.hpp"

#include <immintrin.h>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"

namespace core::detail {

AVX512_TARGET void gatedAddRow(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate,
                               c10::BFloat16* out, int64_t width) {
  using avx512::load16;
  // The rounded intrinsics keep the product and the sum apart whatever the contraction setting.
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  // A width of 37 takes two vectors for values 0 to 31 and leaves five to the tail. Each step
  // loads before it stores at the same j, so out may be one of the input rows.
  int64_t j = 0;
  for (; j + 16 <= width; j += 16) {
    const __m512 p = _mm512_mul_round_ps(load16(y + j), load16(gate + j), kNearest);
    avx512::store16(out + j, _mm512_add_round_ps(load16(x + j), p, kNearest));
  }
  for (; j < width; ++j) {
    float p = static_cast<float>(y[j]) * static_cast<float>(gate[j]);
    asm("" : "+x"(p));  // the product stands rounded: no FMA with the sum
    out[j] = c10::BFloat16(static_cast<float>(x[j]) + p);
  }
}

}  // namespace core::detail

namespace core::detail {

AVX2_TARGET void gatedAddRowAvx2(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate,
                                 c10::BFloat16* out, int64_t width) {
  using avx2::load8;
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    const __m256 p = avx2::mulApart(load8(y + j), load8(gate + j));
    avx2::storeBits8(avx2::bfloat16Bits(_mm256_add_ps(load8(x + j), p)), out + j);
  }
  for (; j < width; ++j) {
    float p = static_cast<float>(y[j]) * static_cast<float>(gate[j]);
    // The empty asm makes p opaque to the compiler, which then cannot contract the multiplication
    // into the addition below.
    asm("" : "+x"(p));
    out[j] = c10::BFloat16(static_cast<float>(x[j]) + p);
  }
}

void gatedAddRows(const c10::BFloat16* x, const c10::BFloat16* y, const c10::BFloat16* gate, c10::BFloat16* out,
                  int64_t width) {
  if (avx512::supported()) return gatedAddRow(x, y, gate, out, width);
  if (avx2::supported()) return gatedAddRowAvx2(x, y, gate, out, width);
  for (int64_t j = 0; j < width; ++j) {
    out[j] = c10::BFloat16(static_cast<float>(x[j]) + static_cast<float>(y[j]) * static_cast<float>(gate[j]));
  }
}

}  // namespace core::detail

#pragma once
// What every path of the scaled int8 GEMM shares: its operands and the one rounding sequence of
// the store, so that the paths give the same bits.

#include <ATen/ATen.h>

#include <cstdint>

#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace core::int8::gemm {

struct Operands {
  int64_t m, n, k;
  const int8_t* xq;
  const int8_t* w;  // [n, k] row by row
  const float* xs;
  const float* ws;
  const float* bias;  // already rounded to the output dtype, or null
  at::ScalarType outDtype;
  void* out;
  bool rowFirst;  // (sum * xs) * ws instead of sum * (xs * ws)
};

// v as it stands: the product that made it is not fused with a following sum into one FMA
// rounding, also where this is inlined into code compiled for FMA.
inline float rounded(float v) {
  asm("" : "+x"(v));
  return v;
}

// The scales applied first, then the output dtype's rounding, then the bias added in the output
// dtype. acc holds the sums of columns n0 ... n0 + count - 1 of row m.
template <typename T>
inline void storeRow(const Operands& op, int64_t m, int64_t n0, int64_t count, const int32_t* acc) {
  T* dst = static_cast<T*>(op.out) + m * op.n + n0;
  const float xs = op.xs[m];
  for (int64_t j = 0; j < count; ++j) {
    const float sum = static_cast<float>(acc[j]);
    const float scaled = op.rowFirst ? sum * xs * op.ws[n0 + j] : sum * (xs * op.ws[n0 + j]);
    float v = core::detail::toFloat(core::detail::fromFloat<T>(scaled));
    if (op.bias) v = rounded(v) + op.bias[n0 + j];
    dst[j] = core::detail::fromFloat<T>(v);
  }
}

inline void store(const Operands& op, int64_t m, int64_t n0, int64_t count, const int32_t* acc) {
  if (op.outDtype == at::kBFloat16) {
    storeRow<c10::BFloat16>(op, m, n0, count, acc);
  } else {
    storeRow<float>(op, m, n0, count, acc);
  }
}

// The product on AVX2 and FMA, from the plain weight.
void gemmAvx2(const Operands& op);

}  // namespace core::int8::gemm

#pragma once
// The steps of the w8a8 activation codes of a few rows, shared by the product that makes them in
// its own threads and by the layer's separate pass: per span of a row its largest magnitude, the
// row's scale from the spans' peaks, and the codes of a span under the row's divisor.

#include <ATen/ATen.h>

#include <cstdint>

namespace core::int8 {

// The larger of two magnitudes, NaN when either is: a row's amax is then exact in any order.
float nanMax(float peak, float a);

// The smallest normal value of a float type.
float smallestNormal(at::ScalarType type);

// A row's scale max(amax / 127, 1e-30) (NaN kept) and the divisor of its codes: the scale rounded
// to the rows' dtype, or the float32 scale where that falls below the dtype's smallest normal
// value (float16 flushes 1e-30 to zero, and 0 / 0 is NaN).
struct ActivationScale {
  float scale;
  float divisor;
};
ActivationScale activationScale(float peak, at::ScalarType type);

// The largest magnitude of x[0, n), NaN when any value is.
float spanPeak(const float* x, int64_t n, at::ScalarType type);

// The codes of x[0, n) into out (which may be x): x / divisor rounded to the rows' dtype, then to
// the nearest integer (ties to even) within -128...127, NaN kept.
void spanCodes(const float* x, int64_t n, float divisor, at::ScalarType type, float* out);

}  // namespace core::int8

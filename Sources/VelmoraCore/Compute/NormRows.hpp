#pragma once
// One row of rmsNorm or layerNorm, for fused loops that normalise a few rows on the way to something else.

#include <c10/util/BFloat16.h>

#include <cstdint>

namespace core::detail {

// y = x / sqrt(mean(x^2) + eps) * w over d values (w float32, or null for none): the bits of
// rmsNorm's row.
void rmsNormRow(const float* x, float* y, const float* w, int64_t d, float eps);
void rmsNormRow(const c10::BFloat16* x, c10::BFloat16* y, const float* w, int64_t d, float eps);
// y = the float32 values of layerNorm(x widened to float32, no weight, no bias, eps) over d values.
void layerNormRow(const c10::BFloat16* x, float* y, int64_t d, float eps);

}  // namespace core::detail

#pragma once
// The element-wise chains of a PAN 2 block as single loops over rows, with the float32 arithmetic
// and the one rounding back to the input's type that the chained operations have.
#include <ATen/ATen.h>

namespace pan2 {

// layerNorm(x in float32, no affine, eps) * (1 + scale) + shift, in x's type; scale and shift
// are float32 rows of x's width.
at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale, float eps);
// x + y * gate in float32, in x's type; gate a float32 row.
at::Tensor gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate);
// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))) in float32, in x's type.
at::Tensor geluTanh(const at::Tensor& x);

}  // namespace pan2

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

// The rows of x [n, heads * headDim] (bfloat16) as heads, written head-major into out [heads,
// rows, headDim] (bfloat16, contiguous) at rows row0 ..< row0 + n: each head's RMS norm in float32
// with a unit weight, rounded to bfloat16, times the bfloat16 weight [headDim] and rounded; then,
// when cos and sin [n, headDim / 2] (float32) are given, the interleaved-pair rotation in float32,
// rounded once. The values of pan2RmsNorm followed by core::ropeInterleaved.
void normHeadsInto(const at::Tensor& x, const at::Tensor& weight, float eps, const at::Tensor* cos,
                   const at::Tensor* sin, at::Tensor& out, int64_t row0);
// The rows of x [n, heads * headDim] copied head-major into out [heads, rows, headDim] at row0.
void splitHeadsInto(const at::Tensor& x, at::Tensor& out, int64_t row0);
// x [heads, rows, headDim] back to rows [rows, heads * headDim].
at::Tensor joinHeads(const at::Tensor& x);

}  // namespace pan2

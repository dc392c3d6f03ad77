#pragma once
// The element-wise steps of a Qwen-Image block on bfloat16 rows, each one pass over the rows with
// the bits of its float32 chain of array operations (which makes several float32 arrays of the
// block's full width on the way).

#include <ATen/ATen.h>

#include <optional>

namespace qwenimage::rows {

// (layerNorm(x in float32, no affine, eps) * factor).to(bfloat16), factor float32 [width], for x
// bfloat16 [rows, width]; none for other operands.
std::optional<at::Tensor> modulatedNorm(const at::Tensor& x, const at::Tensor& factor, float eps);

// (x.float + y.float * gate.float).to(bfloat16) for x and y bfloat16 [rows, width] and gate one
// bfloat16 row of width values; none for other operands.
std::optional<at::Tensor> gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate);

// (silu(h.float[:, :n]) * h.float[:, n:]).to(bfloat16) for gateUp bfloat16 [rows, 2n], the silu
// by ATen's own kernel row by row; none for other operands.
std::optional<at::Tensor> siluGate(const at::Tensor& gateUp);

// ropeInterleaved(rmsNorm(x.float, weight, eps), cos, sin).to(bfloat16) for x bfloat16 [rows,
// heads, d] (contiguous), weight float32 [d] and cos, sin float32 [rows, d / 2] shared by the
// heads; none for other operands.
std::optional<at::Tensor> normRope(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& cos,
                                   const at::Tensor& sin, float eps);

}  // namespace qwenimage::rows

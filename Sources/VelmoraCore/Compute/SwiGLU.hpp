#pragma once
// The gated activation of SwiGLU MLPs in one pass.

#include <ATen/ATen.h>

#include <optional>

namespace core {

// gateUp [..., 2n] (float32 or bfloat16, the gate half first) -> [..., n] in `out` (float32 or
// bfloat16): with g and u the halves as contiguous float32 arrays, s = g * sigmoid(g) with
// ATen's float32 sigmoid, rounded through `siluRounding` when given, then s * u rounded to
// `out`. The values of that chain of array operations, in one pass after the sigmoid.
at::Tensor swiGLU(const at::Tensor& gateUp, at::ScalarType out,
                  std::optional<at::ScalarType> siluRounding = std::nullopt);

}  // namespace core

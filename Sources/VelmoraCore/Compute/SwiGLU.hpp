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

namespace detail {

// Whether swiGLU's sigmoid over `rows` rows of n values takes only vector steps, so that any
// piece of a row that is whole vector steps can be gated apart with the same bits: the rows are
// one ATen call's worth and n is whole steps.
bool swiGLUGatesByPieces(int64_t rows, int64_t n);

// n values of a bfloat16 row's gated activation, from its gate and up halves, into out as swiGLU
// gives them (with the silu rounded to bfloat16 when `roundSilu`), where swiGLUGatesByPieces holds
// and n is whole vector steps. `sig` is scratch of n floats.
void swiGLUPiece(const c10::BFloat16* gate, const c10::BFloat16* up, int64_t n, bool roundSilu, float* sig,
                 c10::BFloat16* out);

}  // namespace detail

}  // namespace core

#pragma once
// The two GELU forms of the vision tower, each one pass over the values, computed in float32
// and returned in the input's dtype.
#include <ATen/ATen.h>

namespace qwen3vl {

// 0.5·y·(1 + tanh(0.7978846·(y + 0.044715·y³))): the blocks' MLP.
at::Tensor geluTanh(const at::Tensor& y);
// 0.5·y·(1 + erf(y / 1.4142135)): the mergers.
at::Tensor geluErf(const at::Tensor& y);

}  // namespace qwen3vl

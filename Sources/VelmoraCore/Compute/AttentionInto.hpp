#pragma once
// Attention that reads its operands and writes its result where the caller's layers keep them:
// the heads of a fused projection's rows, or the rows the output projection reads next.

#include <ATen/ATen.h>

#include "VelmoraCore/Compute/Compute.hpp"

namespace core {

// scaledDotProductAttention(q, k, v, scale, options) written into `out` [B, H, Lq, Dv] of q's
// dtype. q, k, v and out may be views with any strides whose last axis is contiguous (say
// [1, 1, L, C] slices of one [L, 3C] array); on the flash kernels none of them is copied, and
// the result has the same values as scaledDotProductAttention's. Throws std::invalid_argument
// for what that call refuses and for an `out` of another shape or dtype.
void scaledDotProductAttentionInto(at::Tensor& out, const at::Tensor& q, const at::Tensor& k,
                                   const at::Tensor& v, float scale, const AttentionOptions& options = {});

}  // namespace core

#pragma once
// Attention in tiles: a running float32 softmax per query row, scores never held beyond one query
// block by one key block; bfloat16 inputs multiply in bfloat16 with float32 accumulation.

#include <ATen/ATen.h>

#include "VelmoraCore/Compute/AttentionShape.hpp"

namespace core::detail {

// Tests switch the kernels off to run the portable path on any CPU.
void setPortableAttention(bool portable);

// Whether this CPU has the kernel's instructions (AVX-512 F, BW and BF16) and the kernels are on.
bool cpuHasBf16Attention();

// q [B, H, Lq, D], k [B, Hk, Lk, D], v [B, Hk, Lk, Dv], all bfloat16, into out [B, H, Lq, Dv]
// bfloat16. Each operand is read or written in place when its last axis is contiguous, whatever
// its other strides (only an operand whose last axis is strided is copied first). Lq, Lk and the
// widths are at least 1.
void flashAttentionBfloat16(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            float scale, const AttentionGeometry& g, const MaskView& mask,
                            at::Tensor& out);

// Whether this CPU has the float32 kernel's instructions (AVX-512 F).
bool cpuHasFloatAttention();

// The same in float32 products and accumulation for inputs of any other dtype (converted to
// float32); out [B, H, Lq, Dv] in q's dtype, written in place when it is float32.
void flashAttentionFloat(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                         const AttentionGeometry& g, const MaskView& mask, at::Tensor& out);

}  // namespace core::detail

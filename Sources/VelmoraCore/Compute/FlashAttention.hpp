#pragma once
// Attention in tiles: a running float32 softmax per query row, scores never held beyond one query
// block by one key block. On CPUs with AVX-512 BF16, bfloat16 inputs multiply in bfloat16 pairs
// with float32 accumulation; every other input, on AVX-512 or AVX2, multiplies in float32, read
// in its own dtype (float32, bfloat16 or float16) as the tiles are packed.

#include <ATen/ATen.h>

#include "VelmoraCore/Compute/AttentionShape.hpp"

namespace core::detail {

// Whether the CPU class (CpuClass.hpp) has one of the kernels: AVX2 and FMA at least.
bool flashAttentionTakes();

// Whether bfloat16 inputs take the bfloat16 pair products (AVX-512 BF16).
bool flashAttentionHasBfloat16Pairs();

// q [B, H, Lq, D], k [B, Hk, Lk, D], v [B, Hk, Lk, Dv] into out [B, H, Lq, Dv] of q's dtype. Each
// operand is read or written in place when its last axis is contiguous, whatever its other
// strides (only an operand whose last axis is strided is copied first; operands of mixed dtypes
// are read as float32 copies). Lq, Lk and the widths are at least 1. Throws std::logic_error
// where flashAttentionTakes() is false.
void flashAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                    const AttentionGeometry& g, const MaskView& mask, at::Tensor& out);

// The packed keys and values of the groups (batch x key/value head) that run together stay within
// this many bytes (256 MiB by default; 0 restores it): a long sequence of many heads is packed a
// few heads at a time. For tests, which lower it to run one call in several waves.
void setFlashPackBudget(int64_t bytes);

}  // namespace core::detail

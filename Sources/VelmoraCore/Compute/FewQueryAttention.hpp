#pragma once
// Attention of a few query rows per key/value head (a decoded token of a grouped-query model,
// a short sequence) on AVX2 CPUs: the keys and values are read in place in their own dtype,
// once per key/value head, instead of being widened into float copies on every call.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>

#include "VelmoraCore/Compute/AttentionShape.hpp"

namespace core::detail {

// The most query rows (query heads sharing a key/value head times queries) the kernel takes.
inline constexpr int64_t kFewQueryRows = 16;

// Scales, masks and normalises one row of raw scores in place (the attention's own rule).
using FinishScores = std::function<void(float* scores, int64_t batch, int64_t head, int64_t query)>;

// Whether the kernel takes these operands: an AVX2 and FMA CPU, at most kFewQueryRows rows per
// key/value head, keys and values in float32, bfloat16 or (with F16C) float16.
bool fewQueryAttentionTakes(const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g);

// The AVX2 loops, and on CPUs with AVX-512 F, BW and DQ the same sums sixteen lanes wide (taken
// then); both give the same bits.
enum class FewQueryPath { avx2, avx512 };

// q [B, H, Lq, D], k [B, Hk, Lk, D], v [B, Hk, Lk, Dv] (any strides but the last) into out
// [B * Hk, H / Hk, Lq, Dv] (contiguous, q's dtype), float32 products and sums.
void fewQueryAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                       const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out);
// The same on the given path; throws std::invalid_argument where the CPU lacks its instructions.
void fewQueryAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                       const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out,
                       FewQueryPath path);

}  // namespace core::detail

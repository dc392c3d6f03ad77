#pragma once
// Group norms of channel-first activations and the SiLU that follows them in 16-bit networks, in
// float32 whatever the storage type, with the same bits on every CPU class.

#include <ATen/ATen.h>

#include <cstdint>

namespace core {

enum class NormActivation { none, silu };

// The group norm of channel-first x [B, C, F, P] (float32, bfloat16 or float16; C a multiple of
// `groups`) with statistics per batch item, group and frame: the mean and the variance (mean
// squared deviation) of the group's C / groups channels x P positions of frame f, x widened
// exactly, each row summed in 8 float32 lanes and the rows in double. y = (x - mean) /
// sqrt(var + eps) * weight[c] + bias[c] in float32, weight and bias [C] (any floating type). The
// result is y rounded once to `rounding`; with `silu` that rounded y is z, and the result z / (1 +
// exp(-z)) in float32 (SLEEF's exp), rounded to `rounding` again. It is stored as `storage`: the
// rounding type itself (Undefined), or float32 for a network that keeps its rounded values so.
at::Tensor channelGroupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, int64_t groups,
                            float eps, NormActivation act, at::ScalarType rounding,
                            at::ScalarType storage = at::ScalarType::Undefined);

// The SiLU of a 16-bit network alone, on x of any shape and floating type: z = x rounded to
// `rounding`, then z / (1 + exp(-z)) in float32 as channelGroupNorm computes it, rounded to
// `rounding` again, stored as channelGroupNorm stores its result.
at::Tensor siluRounded(const at::Tensor& x, at::ScalarType rounding, at::ScalarType storage = at::ScalarType::Undefined);

}  // namespace core

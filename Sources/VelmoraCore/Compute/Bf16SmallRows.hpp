#pragma once
// Products of a few activation rows with a bfloat16 weight that read the weight once, in place:
// widening a large head to float32 on every decoded token costs more than the product itself.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

namespace core {

// The most activation rows the few-row product takes.
inline constexpr int64_t kBf16SmallRows = 16;

// Whether bf16SmallRowsProduct takes x [..., K] against this weight: an AVX2 and FMA CPU, a
// bfloat16 weight [N, K], at most kBf16SmallRows rows of float32 or bfloat16.
bool bf16SmallRowsTakes(const at::Tensor& x, const at::Tensor& weight);
// The same for a weight of `weightType` with as many inputs as x has.
bool bf16SmallRowsTake(const at::Tensor& x, at::ScalarType weightType);

// x [M, K] (float32 or bfloat16, M at most kBf16SmallRows) times the transpose of the bfloat16
// weight [N, K], float32 products and sums, plus bias [N] (any float type) when given → float32
// [M, N]. Equal to the float32 product of the widened operands up to the order of the sums.
// Throws std::invalid_argument for operands it cannot take.
at::Tensor bf16SmallRowsProduct(const at::Tensor& x, const at::Tensor& weight,
                                const std::optional<at::Tensor>& bias = std::nullopt);

}  // namespace core

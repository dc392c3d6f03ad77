#pragma once
// The bfloat16 product of many rows with an int8 weight whose bfloat16 panels the product's own
// threads make as they reach them: no dequantised copy of the whole weight is made, and the sums
// leave through the layer's bfloat16 rounding chain as they are stored.

#include <ATen/ATen.h>

#include <cstdint>

namespace core::int8 {

// How int8 codes [N, K] become bfloat16 weights: code times scale[n] (float32 [N]; undefined
// means 1), each group of `group` values rotated by ConvRot's normalised Hadamard matrix (0: no
// rotation), rounded once: the values of dequantizeRows(codes, scale, group, bfloat16), bit for bit.
struct WeightPanels {
  at::Tensor scale;
  int64_t group = 0;
};

// Where each float32 sum goes on its way out: detail::epilogueRow's chain, rounded to bfloat16,
// times outScale[n], plus bias[n] (each bfloat16 [N], applied when defined).
struct Bf16Epilogue {
  at::Tensor outScale;
  at::Tensor bias;
};

// Whether this CPU (AVX-512 BF16) and a row width of k take dequantizedGemm with these rotation
// groups of the weight and of the rows (0: none): k a multiple of 16 and of each group.
bool dequantizedGemmTakes(int64_t k, int64_t weightGroup, int64_t rowGroup);

// x bfloat16 [M, K] (its rows rotated first as rotateRows(x, rowGroup) rotates them, unless
// rowGroup is 0) times the transpose of the weight that codes and panels describe, each output one
// rounding of its float32 sum (the bfloat16 pairs of vdpbf16ps in K order), through epilogue:
// bfloat16 [M, N]. Throws std::invalid_argument for operands dequantizedGemmTakes refuses.
at::Tensor dequantizedGemm(const at::Tensor& x, int64_t rowGroup, const at::Tensor& codes, const WeightPanels& panels,
                           const Bf16Epilogue& epilogue);

}  // namespace core::int8

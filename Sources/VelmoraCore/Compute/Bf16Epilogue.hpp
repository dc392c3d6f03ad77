#pragma once
// The bfloat16 way out of a product's sums: each sum rounded to bfloat16, times the bfloat16 row
// scale when given, plus the bfloat16 bias when given, each step rounded to bfloat16 as ATen's
// bfloat16 operations round it (the float32 result of the two bfloat16 operands). A product can
// finish its own outputs row by row as it stores them, or hand its result to one pass.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

namespace core::detail {

// One row of `out` sums (float32, or bfloat16 when the product already rounded them) into d; sp
// and bp are the scales and biases of the row's outputs, or null. d may be row itself when it is
// bfloat16 (each value is read before it is written). On 16 lanes where the CPU has AVX-512, on 8
// where it has AVX2.
void epilogueRow(const float* row, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out, c10::BFloat16* d);
void epilogueRow(const c10::BFloat16* row, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out,
                 c10::BFloat16* d);

// The product y [..., out] (float32 or bfloat16) through epilogueRow in one parallel pass,
// bfloat16; a bfloat16 y (nobody else's) is overwritten in place.
at::Tensor bfloat16Epilogue(at::Tensor y, const std::optional<at::Tensor>& scale,
                            const std::optional<at::Tensor>& bias);

}  // namespace core::detail

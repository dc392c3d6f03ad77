#pragma once
// Row softmax of float32 scores: the inner loop of attention.

#include <cstdint>

namespace core::detail {

// row[j] = exp((row[j] - max) * scale) / sum over the row; scale must be positive. Entries equal
// to -inf become 0; a row of only -inf becomes all zeros.
void softmaxRow(float* row, int64_t n, float scale);

}  // namespace core::detail

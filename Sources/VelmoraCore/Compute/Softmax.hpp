#pragma once
// Row softmax of float32 scores: the inner loop of attention.

#include <cstdint>

namespace core::detail {

// row[j] = exp((row[j] - max) * scale) / sum over the row; scale must be positive. Entries equal
// to -inf become 0; a row of only -inf becomes all zeros. The AVX2 and AVX-512 loops give the same
// bits; the portable one (std::exp) may differ from them in the last place.
void softmaxRow(float* row, int64_t n, float scale);

// One tile of a running softmax over a row, on CPUs with AVX2 or AVX-512. x holds n scores (-inf
// where masked). With m' the larger of `max` and the tile's maximum: p[j] = bfloat16 bits of
// exp((x[j] - m') * scale) for j < n, 0 from n to `padded`; `sum` becomes sum * f + the float32
// sum of the exps and `max` becomes m', where f = exp((max - m') * scale) (0 while the row has
// seen only -inf) is returned to rescale what was accumulated with the earlier maximum.
float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, uint16_t* p);
// The same with float32 probabilities.
float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, float* p);

// The loops of one lane width, which the functions above choose by CPU class.
struct SoftmaxKernels {
  void (*row)(float* row, int64_t n, float scale);
  float (*tile)(const float* x, int64_t n, int64_t padded, float scale, float& max, float& sum, float* p);
  float (*tileBfloat16)(const float* x, int64_t n, int64_t padded, float scale, float& max, float& sum,
                        uint16_t* p);
};
const SoftmaxKernels& softmaxAvx2();
const SoftmaxKernels& softmaxAvx512();

}  // namespace core::detail

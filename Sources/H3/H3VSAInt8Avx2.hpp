#pragma once
// The INT8 tile attention on AVX2, bit for bit the portable kernel: scores and values as 16-bit
// pair multiply-adds (vpmaddwd, exact int32 sums of int8 codes) with the query rows in the lanes,
// so that every per-row step of the softmax (maxima, the lazy rescale, probability sums) is an
// 8-lane step instead of a reduction.
#include "H3/H3VSAInt8Kernel.hpp"

namespace h3::vsakernel::avx2 {

// Whether the CPU class has the instructions (AVX2 and FMA).
bool available();

// Every (head, query tile) task of p over ATen's intra-op threads; `per` query tiles (all dense)
// share each key tile when above 1.
void run(const Problem& p, int64_t per);

}  // namespace h3::vsakernel::avx2

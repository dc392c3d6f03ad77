#pragma once
// The INT8 tile attention on AVX-512 VNNI, bit for bit the portable kernel: scores and values as
// byte dot products with the query rows in the lanes, so that every per-row step of the softmax
// (maxima, the lazy rescale, probability sums) is a 16-lane step instead of a reduction.
#include "H3/H3VSAInt8Kernel.hpp"

namespace h3::vsakernel::vnni {

// Whether this CPU has the instructions (AVX-512 F, BW and VNNI).
bool available();

// Every (head, query tile) task of p over ATen's intra-op threads; `per` query tiles (all dense)
// share each key tile when above 1.
void run(const Problem& p, int64_t per);

}  // namespace h3::vsakernel::vnni

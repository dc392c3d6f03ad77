#pragma once
// ATen's float32 sigmoid without the cost of an ATen call, for the few thousand values of a
// decoded token's activation that each thread takes.

#include <cstdint>

namespace core {

// The values ATen's vector loop takes at a step at its widest: two vectors of 16 lanes (8 lanes
// take 16, which divides it).
inline constexpr int64_t kSigmoidVectorStep = 32;

// x[0, n) in place, bit for bit as one at::sigmoid_ call on those n contiguous values (fewer than
// ATen's grain, which it would split): its vector steps over whole pairs of vectors, its scalar
// step over the rest. The vector steps are ours (16 lanes, or 8 where the class stops at AVX2)
// only where a check against ATen's own sigmoid at first use gives its bits; elsewhere the call
// is ATen's.
void sigmoidInPlace(float* x, int64_t n);

}  // namespace core

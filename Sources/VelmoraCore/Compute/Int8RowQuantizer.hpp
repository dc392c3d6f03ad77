#pragma once
// The AVX2 form of the int8 row quantiser's one-row step, for the paths in Int8Quantize.cpp.

#include <c10/util/BFloat16.h>

#include <cstdint>
#include <vector>

namespace core::int8::quant {

// One row of k bfloat16 values rotated by groups, rounded and coded, bit for bit as the portable
// row step; a and b are scratch rows of k floats.
void quantizeRowAvx2(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                     std::vector<float>& a, std::vector<float>& b);

}  // namespace core::int8::quant

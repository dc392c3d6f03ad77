#pragma once
// The tanh GELU's bfloat16 table and its float32 chain.

#include <cstdint>

namespace core::detail {

// The bfloat16 bits of the GELU of every bfloat16 input, indexed by the input's bits, computed
// once by the scalar float32 chain; one padding entry past the end for four-byte gathers.
const uint16_t* geluTanhTable();

// The GELU of one float32 value: the chain's arithmetic with std::tanh.
float geluTanhValue(float x);

}  // namespace core::detail

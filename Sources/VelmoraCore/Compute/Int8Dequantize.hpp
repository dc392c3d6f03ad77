#pragma once
// The dequantised form of an int8 weight with one scale per row and an optional ConvRot rotation,
// built in one parallel pass over the rows.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace core::int8 {

// Whether dequantizeRows takes a weight of k columns with this rotation group (0 = none): any
// width unrotated, else a multiple of 16 and of the group 4, 16, 64 or 256.
bool dequantizeRowsTakes(int64_t k, int64_t group);

// codes int8 [N, K] times scale ([N] values of any float type, widened to float32; undefined
// means 1), each group of `group` values of every row rotated by ConvRot's normalised Hadamard
// matrix (0 = no rotation), in float32 and rounded once to `dtype` (float32, bfloat16 or
// float16): bit for bit the chain codes as float32 times the float32 scale column, rotateRows in
// float32, then converted. Throws std::invalid_argument for operands dequantizeRowsTakes refuses.
at::Tensor dequantizeRows(const at::Tensor& codes, const at::Tensor& scale, int64_t group, at::ScalarType dtype);

// One row of dequantizeRows: k codes times s, rotated by `group` (0: none), rounded once into out
// (float, c10::BFloat16 or c10::Half). a and b are scratch rows that a rotation resizes to k floats.
template <typename T>
void dequantizeRow(const int8_t* codes, float s, int64_t k, int64_t group, T* out, std::vector<float>& a,
                   std::vector<float>& b);

}  // namespace core::int8

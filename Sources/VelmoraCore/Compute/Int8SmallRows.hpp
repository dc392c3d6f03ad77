#pragma once
// The block rotation the few-row int8 path applies to its inputs, beside the product in
// Int8Kernels.hpp.

#include <ATen/ATen.h>

#include <cstdint>

namespace core::int8 {

// x [..., K] (any float type) times a group x group matrix block by block, float32 products summed
// in order → float32 [..., K]. It calls no BLAS: BLAS's own threads would wake for every decoded
// token and then spin against the OpenMP workers of the weight stream that follows.
at::Tensor rotateSmallRows(const at::Tensor& x, const at::Tensor& matrix, int64_t group);

}  // namespace core::int8

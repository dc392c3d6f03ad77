#pragma once
// The normalised block Hadamard rotation of int8 checkpoints: H_g / sqrt(g) for g = 4^k, built
// by Kronecker products with H_4 innermost. Symmetric and its own inverse.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace core::ConvRot {

// Whether g is a power of 4, at least 4.
bool isGroup(int64_t g);
// The g x g matrix, row by row, in float32. Throws std::invalid_argument for another g.
std::vector<float> hadamard(int64_t g);
// The same as a float32 tensor [g, g].
at::Tensor hadamardTensor(int64_t g);
// x viewed as [-1, last / group, group] times matrix on the right, in x's shape.
at::Tensor rotate(const at::Tensor& x, const at::Tensor& matrix, int64_t group);

}  // namespace core::ConvRot

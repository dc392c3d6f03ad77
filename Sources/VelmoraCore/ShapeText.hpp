#pragma once
// Shapes as messages print them: "[4, 64]".
#include <ATen/ATen.h>

#include <string>

namespace core {

std::string shapeText(at::IntArrayRef shape);
inline std::string shapeText(const at::Tensor& tensor) { return shapeText(tensor.sizes()); }

}  // namespace core

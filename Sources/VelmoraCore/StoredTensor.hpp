#pragma once
// A tensor with the element type its file stores. ATen holds unsigned 16/32/64-bit values in
// the signed type of the same width and float8 values as uint8; `dtype` keeps the real one.
#include <ATen/ATen.h>

#include <initializer_list>
#include <string>

#include "VelmoraCore/DType.hpp"

namespace core {

// The ATen type that holds values of a stored type (same width, same bits).
at::ScalarType scalarTypeFor(DType dtype);
// The stored type of an ATen tensor's elements (signed integers for ATen's integer types).
DType dtypeOf(at::ScalarType type);
// The array library's name of an ATen type ("float32", "bfloat16", ...).
std::string_view dtypeName(at::ScalarType type);

struct StoredTensor {
  at::Tensor array;
  DType dtype = DType::float32;

  StoredTensor() = default;
  // The stored type follows the tensor's own.
  StoredTensor(at::Tensor tensor);  // NOLINT: implicit on purpose, maps take plain tensors
  // Throws std::invalid_argument when the widths of `dtype` and the tensor's type differ.
  StoredTensor(at::Tensor tensor, DType stored);
};

// The array of `t`, the tensor `key` of `file`, unless it is stored in a type outside `allowed`:
// LoadError unsupported "<file>: <key> is stored as int16, not float16, bfloat16 or float32".
const at::Tensor& typedArray(const StoredTensor& t, const std::string& file, const std::string& key,
                             std::initializer_list<DType> allowed = kFloatTypes);

}  // namespace core

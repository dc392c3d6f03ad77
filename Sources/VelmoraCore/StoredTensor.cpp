/*
 * Pairs ATen arrays with the element type their file stores and translates between the two sets of
 * types. The way to ATen merges several stored types into one, so the way back cannot recover
 * them, and a StoredTensor therefore carries its dtype beside the array.
 */
#include "VelmoraCore/StoredTensor.hpp"

#include <stdexcept>
#include <string>

#include "VelmoraCore/LoadError.hpp"

namespace core {

// Not reversible: uint16 maps to kShort, which dtypeOf turns into int16.
at::ScalarType scalarTypeFor(DType dtype) {
  switch (dtype) {
    case DType::bool_: return at::kBool;
    case DType::uint8: return at::kByte;
    case DType::int8: return at::kChar;
    case DType::uint16:
    case DType::int16: return at::kShort;
    case DType::float16: return at::kHalf;
    case DType::bfloat16: return at::kBFloat16;
    case DType::uint32:
    case DType::int32: return at::kInt;
    case DType::float32: return at::kFloat;
    case DType::uint64:
    case DType::int64: return at::kLong;
    case DType::float64: return at::kDouble;
    // The raw bytes are held undecoded, so arithmetic on such an array works on bit patterns, not
    // on float8 values.
    case DType::float8_e4m3fn:
    case DType::float8_e5m2: return at::kByte;
  }
  throw std::invalid_argument("unknown dtype");
}

DType dtypeOf(at::ScalarType type) {
  switch (type) {
    case at::kBool: return DType::bool_;
    case at::kByte: return DType::uint8;
    case at::kChar: return DType::int8;
    case at::kShort: return DType::int16;
    case at::kHalf: return DType::float16;
    case at::kBFloat16: return DType::bfloat16;
    case at::kInt: return DType::int32;
    case at::kFloat: return DType::float32;
    case at::kLong: return DType::int64;
    case at::kDouble: return DType::float64;
    default:
      throw std::invalid_argument(std::string("no stored dtype for ") + c10::toString(type));
  }
}

std::string_view dtypeName(at::ScalarType type) { return dtypeName(dtypeOf(type)); }

StoredTensor::StoredTensor(at::Tensor tensor) : array(std::move(tensor)) {
  dtype = dtypeOf(array.scalar_type());
}

StoredTensor::StoredTensor(at::Tensor tensor, DType stored) : array(std::move(tensor)), dtype(stored) {
  // Only widths are compared, so a kShort array may be stored as uint16 or float16. An undefined
  // tensor skips the check.
  if (array.defined() && array.element_size() != static_cast<int64_t>(dtypeSize(stored)))
    throw std::invalid_argument(std::string("a ") + c10::toString(array.scalar_type()) +
                                " tensor cannot be stored as " + std::string(dtypeName(stored)));
}

// Converts nothing and returns a reference into t, so t must outlive its use.
const at::Tensor& typedArray(const StoredTensor& t, const std::string& file, const std::string& key,
                             std::initializer_list<DType> allowed) {
  if (auto refusal = storedTypeRefusal(key, t.dtype, allowed)) throw LoadError::unsupported(file + ": " + *refusal);
  return t.array;
}

}  // namespace core

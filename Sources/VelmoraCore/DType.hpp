#pragma once
// Element types as checkpoints store them and as messages name them ("float32", "bfloat16",
// "uint32", ...). ATen lacks some of them (unsigned 16/32/64-bit, float8), so a tensor's stored
// type travels beside it; this header stays free of ATen.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace core {

enum class DType {
  bool_,
  uint8,
  int8,
  uint16,
  int16,
  float16,
  bfloat16,
  uint32,
  int32,
  float32,
  uint64,
  int64,
  float64,
  float8_e4m3fn,
  float8_e5m2,
};

// The array library's spelling: "bool", "uint8", ..., "float8_e4m3fn".
std::string_view dtypeName(DType dtype);
// Bytes per element.
std::size_t dtypeSize(DType dtype);
// The safetensors code ("BOOL", "U8", ..., "F8_E4M3", "F8_E5M2").
std::string_view safetensorsCode(DType dtype);
std::optional<DType> dtypeFromSafetensorsCode(std::string_view code);
// The array library's own names, as `dtypeName` gives them.
std::optional<DType> parseDTypeName(std::string_view name);
// The type the array library reads a stored tensor as: float8 values load as uint8.
DType arrayDType(DType stored);
bool isFloatingPoint(DType dtype);

// The types a float tensor (a weight, a norm, a scale, a table, a latent) may be stored in.
inline constexpr std::initializer_list<DType> kFloatTypes{DType::float16, DType::bfloat16, DType::float32};
// "<key> is stored as int16, not float16, bfloat16 or float32" when `stored` is not among
// `allowed`, else nothing: integer or boolean data where a float belongs would be read as numbers.
std::optional<std::string> storedTypeRefusal(const std::string& key, DType stored,
                                             std::initializer_list<DType> allowed = kFloatTypes);

}  // namespace core

/*
 * Answers questions about element types from one constant table: names, safetensors codes and
 * sizes are read by enum value, while the two parsers search the same rows by text. The remaining
 * functions choose the type an array holds, word the refusal of a stored type and tell floating
 * types from the rest.
 */
#include "VelmoraCore/DType.hpp"

#include <array>

namespace core {
namespace {

struct DTypeInfo {
  DType dtype;
  std::string_view name;
  std::string_view code;
  std::size_t size;
};

// Rows must stand in the order of DType's values, counted from 0, because info() indexes by the
// enum without a check.
constexpr std::array<DTypeInfo, 15> kInfos{{
    {DType::bool_, "bool", "BOOL", 1},
    {DType::uint8, "uint8", "U8", 1},
    {DType::int8, "int8", "I8", 1},
    {DType::uint16, "uint16", "U16", 2},
    {DType::int16, "int16", "I16", 2},
    {DType::float16, "float16", "F16", 2},
    {DType::bfloat16, "bfloat16", "BF16", 2},
    {DType::uint32, "uint32", "U32", 4},
    {DType::int32, "int32", "I32", 4},
    {DType::float32, "float32", "F32", 4},
    {DType::uint64, "uint64", "U64", 8},
    {DType::int64, "int64", "I64", 8},
    {DType::float64, "float64", "F64", 8},
    {DType::float8_e4m3fn, "float8_e4m3fn", "F8_E4M3", 1},
    {DType::float8_e5m2, "float8_e5m2", "F8_E5M2", 1},
}};

const DTypeInfo& info(DType dtype) { return kInfos[static_cast<std::size_t>(dtype)]; }

}  // namespace

std::string_view dtypeName(DType dtype) { return info(dtype).name; }
std::size_t dtypeSize(DType dtype) { return info(dtype).size; }
std::string_view safetensorsCode(DType dtype) { return info(dtype).code; }

// The match is exact and case-sensitive, so "f16" finds nothing.
std::optional<DType> dtypeFromSafetensorsCode(std::string_view code) {
  for (const auto& i : kInfos)
    if (i.code == code) return i.dtype;
  return std::nullopt;
}

std::optional<DType> parseDTypeName(std::string_view name) {
  for (const auto& i : kInfos)
    if (i.name == name) return i.dtype;
  return std::nullopt;
}

// Both float8 types are held as their raw bytes; a reader has to decode them itself.
DType arrayDType(DType stored) {
  if (stored == DType::float8_e4m3fn || stored == DType::float8_e5m2) return DType::uint8;
  return stored;
}

std::optional<std::string> storedTypeRefusal(const std::string& key, DType stored,
                                             std::initializer_list<DType> allowed) {
  for (DType type : allowed) {
    if (type == stored) return std::nullopt;
  }
  std::string names;
  for (size_t i = 0; i < allowed.size(); ++i) {
    // Three allowed types read "float16, bfloat16 or float32"; a single one stands alone.
    names += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + std::string(dtypeName(allowed.begin()[i]));
  }
  return key + " is stored as " + std::string(dtypeName(stored)) + ", not " + names;
}

bool isFloatingPoint(DType dtype) {
  switch (dtype) {
    case DType::float16:
    case DType::bfloat16:
    case DType::float32:
    case DType::float64:
    case DType::float8_e4m3fn:
    case DType::float8_e5m2:
      return true;
    default:
      return false;
  }
}

}  // namespace core

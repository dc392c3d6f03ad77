#pragma once
// How an int8 checkpoint's layers are held; the value of every `--storage` option.
// `Int8Linear::Storage` is this type.
#include <optional>
#include <string_view>

namespace core {

enum class Int8Storage {
  resident,  // dequantised float weight, rotation folded in
  int8,      // int8 weight, row scale and rotation in the layer's dtype
  packed,    // four codes per 32-bit word for the affine 8-bit quantised matmul
  w8a8,      // int8 weight, activations quantised to int8 per row
};

std::string_view storageName(Int8Storage storage);
// Exact names only ("resident", "int8", "packed", "w8a8").
std::optional<Int8Storage> parseStorage(std::string_view name);

}  // namespace core

#pragma once
// The header of a safetensors file: its length, its JSON text and every entry checked against the
// file's size. Free of ATen, so that the fuzz target reads headers exactly as the program does.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/DType.hpp"

namespace core {

// Larger headers are refused before they are parsed: a real one holds a few megabytes, and the
// parsed form of a hostile one would take many times its size.
inline constexpr uint64_t kMaxSafeTensorsHeader = 100'000'000;

struct SafeTensorsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SafeTensorInfo {
  std::string name;
  DType dtype = DType::float32;
  std::vector<int64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data section
  uint64_t end = 0;
};

struct SafeTensorsHeader {
  std::vector<SafeTensorInfo> tensors;  // in ascending name order
  std::map<std::string, std::string> metadata;
  uint64_t dataStart = 0;  // where the data section begins in the file
};

// Reads the header of a whole file's `size` bytes. Throws SafeTensorsError naming `path` for any
// header that is not the format's: too long, too deep, not a JSON object, entries whose shapes,
// types or offsets do not fit the data section, or entries that do not cover it exactly.
SafeTensorsHeader readSafeTensorsHeader(const std::filesystem::path& path, const unsigned char* bytes,
                                        uint64_t size);

}  // namespace core

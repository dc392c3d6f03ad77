/*
 * Lays the tensors end to end in one data block and builds the header from their positions, so the
 * offsets agree with the bytes written. Callers give names, types and shapes, and bytes only where
 * the content matters.
 */
#pragma once
// Writes safetensors files of the real layout (length, JSON header, data) with zero-filled
// tensor data, for the header reader and checkpoint inspection.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ServerCore/JSONValue.hpp"

struct FixtureTensor {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::string bytes;  // stored data; zero bytes of the shape's size when empty
};

// A dtype not named here counts as one byte per element.
inline int64_t dtypeSize(const std::string& dtype) {
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "BF16" || dtype == "F16") return 2;
  return 1;
}

inline void writeSafetensors(const std::string& path, const std::vector<FixtureTensor>& tensors,
                             const server::JSONValue::Object& metadata = {}) {
  server::JSONValue::Object header;
  std::string data;
  for (const auto& t : tensors) {
    std::string bytes = t.bytes;
    if (bytes.empty()) {
      // An F32 tensor of shape {2, 3} gets 4 * 2 * 3 = 24 bytes; an empty shape is a single
      // element of 4.
      int64_t count = dtypeSize(t.dtype);
      for (auto d : t.shape) count *= d;
      bytes.assign(static_cast<size_t>(count), '\0');
    }
    // Offsets count from the start of the data block, not of the file, and the end is exclusive:
    // 24 bytes followed by 8 give [0, 24] and [24, 32].
    int64_t start = static_cast<int64_t>(data.size());
    data += bytes;
    header.emplace(t.name, server::JSONValue::object({{"dtype", t.dtype},
                                                      {"shape", server::JSONValue::arrayOf(t.shape)},
                                                      {"data_offsets", server::JSONValue::array({start, static_cast<int64_t>(data.size())})}}));
  }
  if (!metadata.empty()) header.emplace("__metadata__", server::JSONValue(metadata));
  std::string text = server::JSONValue(header).dump();
  std::string length(8, '\0');
  // The length is stored with its lowest byte first, whatever the machine's byte order: 300
  // becomes 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) length[static_cast<size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  std::ofstream(path, std::ios::binary) << length << text << data;
}

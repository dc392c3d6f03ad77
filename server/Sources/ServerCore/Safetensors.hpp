#pragma once
// The header of a safetensors file, read without touching the weights.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace server {

struct SafetensorsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Safetensors {
  struct Tensor {
    std::string dtype;
    std::vector<int64_t> shape;
    std::vector<int64_t> dataOffsets;  // start and end, relative to dataStart
  };

  std::string path;
  std::map<std::string, Tensor> tensors;
  std::map<std::string, std::string> metadataQuant;  // layer -> quantisation format
  int64_t dataStart = 0;

  Safetensors() = default;
  // Throws SafetensorsError on a file that cannot be opened or a malformed header.
  explicit Safetensors(const std::string& path);
  // The layer's format from the header's metadata, else from its ".comfy_quant" tensor.
  std::optional<std::string> quantFormat(const std::string& layer) const;

  static constexpr uint64_t kMaxHeaderBytes = uint64_t{1} << 28;
};

}  // namespace server

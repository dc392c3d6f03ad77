#pragma once
// Tiny Ideogram 4 model files in the real tensor names: the int8 ConvRot DiTs (records in the
// metadata or in ".comfy_quant" tensors) and all four files of the render under one models root.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyIdeogram4DiT {
  int64_t dim = 256;          // one 256-wide head
  int64_t ffn = 256;
  int64_t adaln = 128;        // the conditioning vector's width
  int64_t textWidth = 13 * 16;
  int64_t layers = 1;
  int64_t convrotGroup = 16;
  bool comfyQuant = false;    // records as ".comfy_quant" tensors instead of metadata
  bool dense = false;         // float32 weights with biases instead of int8 codes
  uint64_t seed = 31;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The text encoder (34 int8 ConvRot layers, 151,646 embedding rows, width 16), both DiTs (one
// with metadata records, one with ".comfy_quant") and the VAE, at the render's paths.
void writeIdeogram4Models(const std::filesystem::path& root);

}  // namespace fixtures

#pragma once
// Tiny Z-Image model files in the real tensor names: the DiT (bfloat16, as published, or int8
// tensorwise), the Qwen3 text encoder with layer 34 and the chat markers' embedding rows, and all
// three files of the render under one models root (the Flux 1 VAE: no batch-norm statistics).
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyZImageDiT {
  int64_t heads = 1;         // of width 128
  int64_t ffn = 64;
  int64_t adaln = 32;        // the conditioning vector's width
  int64_t textWidth = 16;
  int64_t layers = 2;
  int64_t refiners = 2;
  int64_t headDim = 128;     // the q/k norm width; the model requires 128
  int64_t patchWidth = 64;   // x_embedder's input: 2 x 2 patches of 16 channels
  bool int8 = false;         // int8 tensorwise linears instead of bfloat16 ones
  uint64_t seed = 51;

  int64_t dim() const { return heads * 128; }
  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The text encoder: `layers` dense float layers of width 16 over 151,646 embedding rows.
void writeZImageTextEncoder(const std::filesystem::path& file, int64_t layers = 35);

// The text encoder, the DiT and the Flux 1 VAE at the render's paths under `root`.
void writeZImageModels(const std::filesystem::path& root);

}  // namespace fixtures

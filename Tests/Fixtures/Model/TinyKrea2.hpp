#pragma once
// Tiny Krea 2 model files in the real tensor names: the int8 ConvRot DiT, the fp8 text encoder,
// and all three files of the render (with the Wan 2.1 VAE) under one models root.
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

// The DiT in int8 with ConvRot: 128-wide heads, exactly two layerwise and two refiner text blocks,
// a [1, 12] projector, norms stored as ".scale" offsets.
struct TinyKrea2DiT {
  int64_t features = 64;
  int64_t heads = 2;
  int64_t kvHeads = 1;
  int64_t textDim = 16;  // the text tower's hidden width
  int64_t textHeads = 1;
  int64_t hidden = 32;   // feed-forward and text MLP width
  int64_t layers = 2;
  int64_t convrotGroup = 16;
  bool dense = false;  // bfloat16 weights (the values the int8 codes stand for) instead
  double scaleSpread = 0.1;  // the stored norm offsets' size (0: plain RMS norms)
  uint64_t seed = 61;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The text tower in fp8: 35 layers (taps 2 ... 35), 151,646 embedding rows, width 16, one
// 128-wide head.
TinyCheckpoint tinyKrea2TextEncoder(int64_t layers = 35);

// The text encoder, the DiT and the VAE at the render's paths under `root`.
void writeKrea2Models(const std::filesystem::path& root);

}  // namespace fixtures

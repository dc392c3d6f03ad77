#pragma once
// Tiny PAN 2 model files in the real tensor names: the dual-stream DiT with int8 ConvRot
// layers, the Wan 2.2 VAE (encoder and causal decoder), the Qwen3.5 tokenizer folder, and all
// three files at the render's paths or in the diffusers tree the parity commands read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"

namespace fixtures {

struct TinyPAN2DiT {
  int64_t dim = 256;        // two heads of 128
  int64_t headWidth = 128;  // of norm_q / norm_k
  int64_t inChannels = 97;
  int64_t textDim = 32;
  int64_t ffn = 512;
  int64_t refiners = 1;
  int64_t blocks = 2;
  int64_t convrotGroup = 16;
  std::set<std::string> omit{};
  uint64_t seed = 53;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// 48 latent and 12 patch channels; decoder up blocks 0 and 1 double space and time, block 2
// space only, block 3 neither; encoder down blocks 0-2 halve the size (block 1 with a time
// downsampler), block 3 keeps it.
struct TinyWan22VAE {
  bool fourTimesTime = true;  // false drops one time upsampler (a decoder PAN 2 cannot use)
  // Decoder widths: the middle, then the output of each up block.
  std::array<int64_t, 5> decoder{32, 32, 16, 16, 8};
  uint64_t seed = 61;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The text encoder (TinyQwen35, 4 int8 layers, hidden 32, the tokenizer's rows) and the two files above at
// the render's default paths under root.
void writePAN2Models(const std::filesystem::path& root);
// The same files as root/src/pan2/{text_encoder/, transformer/, vae/diffusion_pytorch_model.safetensors}.
void writePAN2SourceTree(const std::filesystem::path& root);

}  // namespace fixtures

#pragma once
// Tiny Qwen-Image model files in the real tensor names: the int8 ConvRot DiT, the Qwen-Image VAE
// in the Wan layout with nested level blocks, the Qwen3-VL text encoder with its vision tower
// under "model.", and all of them at the render's paths under one models root.
#include <array>
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyQwenImageDiT {
  int64_t textWidth = 16;  // the text encoder's hidden width
  int64_t dim = 128;       // one 128-wide head
  int64_t textHidden = 32;
  int64_t timeHidden = 64;
  int64_t mlpHidden = 64;
  int64_t channels = 64;
  int64_t layers = 2;
  int64_t headNorm = 128;  // width of the q/k norms
  bool int8 = true;
  int64_t convrotGroup = 16;
  at::ScalarType denseDtype = at::kFloat;  // of the weights when not int8
  uint64_t seed = 51;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The VAE: 3x3 convolutions as causal rank-5 kernels [out, in, 3, 3, 3], 1x1 ones as rank 4,
// gammas [C, 1, 1]. Decoder widths: the middle, then each level's output (levels 0-3 upsample);
// encoder widths: after its input convolution, then each downsample's output.
struct TinyQwenImageVAE {
  std::array<int64_t, 6> decoder{32, 32, 32, 16, 8, 4};
  std::array<int64_t, 5> encoder{8, 16, 32, 32, 32};
  int64_t latent = 64;
  int64_t inputChannels = 4;  // RGB and alpha
  int64_t headChannels = 4;
  int64_t quantChannels = 128;
  at::ScalarType dtype = at::kFloat;
  uint64_t seed = 61;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

// The int8 ConvRot text tower (2 layers, 151,656 embedding rows, width 16) and with `vision`
// the 25-block vision tower under "model." whose merger outputs width 16.
void writeQwenImageTextEncoder(const std::filesystem::path& file, bool vision = true);

// The text encoder, the turbo and base DiTs and the VAE at the render's paths under `root`.
void writeQwenImageModels(const std::filesystem::path& root);

}  // namespace fixtures

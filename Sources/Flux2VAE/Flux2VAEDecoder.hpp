#pragma once
// The convolutional image decoder of the Flux family: a mid block with one self-attention, then
// four levels of residual blocks with nearest 2x upsampling. One class serves the Flux 2 files
// (a packed, normalised 128-channel latent with batch-norm statistics) and the Flux 1 file (a
// plain 16-channel latent); the checkpoint's keys decide the layout and every width.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/UnitProgress.hpp"

namespace flux2vae {

class Flux2VAEDecoder {
 public:
  struct Norm {
    at::Tensor weight, bias;  // [C]
  };
  struct Conv {
    at::Tensor weight;  // [Cout, k, k, Cin]
    at::Tensor bias;    // [Cout]
  };
  struct ResBlock {
    Norm norm1;
    Conv conv1;
    Norm norm2;
    Conv conv2;
    std::optional<Conv> shortcut;
  };
  struct Attention {
    Norm norm;
    Conv q, k, v, out;
  };
  struct Level {
    std::vector<ResBlock> blocks;  // kBlocksPerLevel
    std::optional<Conv> upsample;
  };

  // Throws the checkpoint's error at the first missing tensor, and a load error naming the
  // tensor whose width contradicts the group norm or the packed latent.
  Flux2VAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  static constexpr int64_t kLevels = 4, kBlocksPerLevel = 3;
  // What `decode` reports: the mid block, then each level's residual blocks.
  static constexpr int64_t decodeUnits = 1 + kLevels * kBlocksPerLevel;

  // latent [C, h, w] -> image [H, W, 3], float32 in [0, 1].
  at::Tensor decode(const at::Tensor& latent, const core::UnitProgress& progress = {}) const;
  // The C that `decode` takes: 128 with batch-norm statistics, else the first convolution's input.
  int64_t latentChannels() const;

  at::ScalarType dtype;
  std::optional<at::Tensor> bnMean, bnStd;
  std::optional<Conv> postQuant;
  Conv convIn;
  ResBlock mid1;
  Attention midAttention;
  ResBlock mid2;
  std::vector<Level> levels;  // execution order, lowest resolution first
  Norm normOut;
  Conv convOut;
  int64_t attentionChunk = core::kAttentionQueryBlock;
  int64_t convStripeLimit = core::kConvStripeLimit;

  // The pieces of `decode`, on channel-last activations [1, H, W, C].
  at::Tensor conv(const at::Tensor& x, const Conv& c) const;
  at::Tensor groupNorm(const at::Tensor& x, const Norm& n, bool silu) const;
  at::Tensor resBlock(const at::Tensor& x, const ResBlock& block) const;
  at::Tensor attention(const at::Tensor& x, const Attention& a) const;
  // The packed latent [128, h, w] de-normalised and unfolded to [1, 2h, 2w, 32].
  at::Tensor unpack(const at::Tensor& latent) const;
};

}  // namespace flux2vae

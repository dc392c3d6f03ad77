#pragma once
// The decoder half of the Wan 2.1 video VAE run for a single frame: a 16-channel latent in the
// VAE's own scale to an RGB image eight times its size. Every width comes from the checkpoint.
#include <ATen/ATen.h>

#include <optional>
#include <vector>

#include "VelmoraCore/UnitProgress.hpp"
#include "WanVAE/WanVAELayers.hpp"

namespace wanvae {

class Wan21VAEDecoder : public WanVAELayers {
 public:
  struct Level {
    std::vector<ResBlock> blocks;  // kBlocksPerLevel
    std::optional<Conv> upsample;  // levels 0, 1 and 2
  };

  static constexpr int kLevels = 4, kBlocksPerLevel = 3;
  // What `decode` reports: the middle, then each level's residual blocks.
  static constexpr int64_t decodeUnits = 1 + kLevels * kBlocksPerLevel;

  // Throws the checkpoint's error at the first missing tensor.
  Wan21VAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  // latent [16, h, w] -> image [8h, 8w, 3], float32 in [0, 1]. One latent at a time.
  at::Tensor decode(const at::Tensor& latent, const core::UnitProgress& progress = {}) const;

  Conv conv2;
  Conv conv1;
  std::vector<Level> levels;
  at::Tensor headNorm;
  Conv head;
};

}  // namespace wanvae

#pragma once
// The encoding half of the Wan 2.2 video VAE for one image, a clip's first frame: a plain 2-D
// network (a single frame never reaches the time convolutions' earlier taps) from RGB in
// [-1, 1] to one normalised 48-channel latent frame.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "WanVAE/Wan22VAELayers.hpp"

namespace core {
class Checkpoint;
}

namespace pan2 {

class Wan22VAEEncoder : public wanvae::Wan22VAELayers {
 public:
  struct ResBlock {
    at::Tensor norm1, norm2;
    Conv conv1, conv2;
    std::optional<Conv> shortcut;
  };
  struct DownBlock {
    std::vector<ResBlock> resnets;
    std::optional<Conv> downsample;
    int64_t factorT = 1, factorS = 1, out = 0;
  };

  // Throws the checkpoint's error for a missing key, and a load error when the down blocks do
  // not halve the size three times or a shortcut's groups do not divide.
  Wan22VAEEncoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  // image [H, W, 3] in [-1, 1], H and W multiples of 16 -> [48, 1, H / 16, W / 16] float32.
  at::Tensor encode(const at::Tensor& image) const;

  static at::Tensor avgDown(const at::Tensor& x, int64_t out, int64_t factorT, int64_t factorS);
  const std::vector<DownBlock>& downBlocks() const { return downBlocks_; }

 private:
  ResBlock loadRes(const core::Checkpoint& ck, const std::string& key) const;
  at::Tensor res(const at::Tensor& x, const ResBlock& b) const;

  at::ScalarType dtype_;
  Conv convIn_;
  std::vector<DownBlock> downBlocks_;
  ResBlock mid1_;
  at::Tensor attnNorm_;
  Conv toQKV_, proj_;
  ResBlock mid2_;
  at::Tensor normOut_;
  Conv convOut_, quant_;
};

}  // namespace pan2

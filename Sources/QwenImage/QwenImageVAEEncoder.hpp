#pragma once
// The Qwen-Image VAE encoder for one still image: an RGB image [H, W, 3] in 0...1 (opaque alpha
// added) to the posterior mean [64, H/16, W/16] in the VAE's space, through four downsampling
// levels whose skip paths average 2 x 2 blocks.
#include <ATen/ATen.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QwenImage/QwenImageVAELayers.hpp"

namespace qwenimage {

class QwenImageVAEEncoder : public QwenImageVAELayers {
 public:
  struct Level {
    std::vector<ResBlock> blocks;  // two
    std::optional<Conv> downsample;  // levels 0 to 3, stride 2
    bool temporal = false;
  };
  class Trace {
   public:
    std::map<std::string, at::Tensor> states;  // "level0" ... "level4", "head"; channels last
  };

  // Throws the checkpoint's error for the first missing tensor and a load error naming the
  // tensor whose shape contradicts the 4-channel input, the 64-channel posterior or the skip rule.
  QwenImageVAEEncoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  // image [H, W, 3], H and W multiples of 16.
  at::Tensor encode(const at::Tensor& image, Trace* trace = nullptr) const;

  Conv conv1;
  std::vector<Level> levels;
  ResBlock mid1;
  at::Tensor attnNorm;
  Conv toQKV, proj;
  ResBlock mid2;
  at::Tensor headNorm;
  Conv head, quant;
};

}  // namespace qwenimage

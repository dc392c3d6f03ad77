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
  // The passes encode evaluates one after another, on channels-last [1, h, w, C] states: the
  // picture through the input convolution, one level, the middle and head (the "head" state),
  // the quant convolution's first 64 channels as [64, h, w] float32.
  at::Tensor input(const at::Tensor& image) const;
  at::Tensor level(size_t i, const at::Tensor& x) const;
  at::Tensor middle(const at::Tensor& x) const;
  at::Tensor posterior(const at::Tensor& x) const;

  Conv conv1;
  std::vector<Level> levels;
  at::Tensor headNorm;
  Conv head, quant;
};

}  // namespace qwenimage

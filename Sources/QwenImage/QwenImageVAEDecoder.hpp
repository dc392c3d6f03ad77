#pragma once
// The Qwen-Image VAE decoder for one still image: a [64, h, w] latent in the VAE's space to an
// RGBA image [16h, 16w, 4] in 0...1, through four upsampling levels whose skip paths shuffle
// channels into the doubled grid.
#include <ATen/ATen.h>

#include <array>
#include <optional>
#include <vector>

#include "QwenImage/QwenImageVAELayers.hpp"

namespace qwenimage {

class QwenImageVAEDecoder : public QwenImageVAELayers {
 public:
  struct Level {
    std::vector<ResBlock> blocks;     // three
    std::optional<Conv> upsample;     // levels 0 to 3
    std::optional<at::Tensor> shortcut;  // the skip path's channel gather, int32
  };
  // The time factor of each upsampling level's skip path.
  static constexpr std::array<int64_t, 4> factorT{2, 2, 2, 1};

  // Throws the checkpoint's error for the first missing tensor and a load error naming the
  // tensor whose shape contradicts 64 latent channels, four output channels or the skip rule.
  QwenImageVAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  at::Tensor decode(const at::Tensor& z) const;
  // The passes decode evaluates one after another, on channels-last [1, h, w, C] states: the
  // latent through the input convolutions and the middle, one level, the head to [H, W, 4].
  at::Tensor middle(const at::Tensor& z) const;
  at::Tensor level(size_t i, const at::Tensor& x) const;
  at::Tensor output(const at::Tensor& x) const;

  Conv conv2, conv1;
  std::vector<Level> levels;
  at::Tensor headNorm;
  Conv head;
};

}  // namespace qwenimage

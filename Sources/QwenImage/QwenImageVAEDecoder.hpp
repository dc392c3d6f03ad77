#pragma once
// The Qwen-Image VAE decoder for one still image: a [64, h, w] latent in the VAE's space to an
// RGBA image [16h, 16w, 4] in 0...1, through four upsampling levels whose skip paths shuffle
// channels into the doubled grid.
#include <ATen/ATen.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "QwenImage/QwenImageVAELayers.hpp"
#include "VelmoraCore/UnitProgress.hpp"

namespace qwenimage {

class QwenImageVAEDecoder : public QwenImageVAELayers {
 public:
  struct Level {
    std::vector<ResBlock> blocks;     // kBlocksPerLevel
    std::optional<Conv> upsample;     // levels 0 to 3
    std::optional<at::Tensor> shortcut;  // the skip path's channel gather, int32
  };
  // The time factor of each upsampling level's skip path.
  static constexpr std::array<int64_t, 4> factorT{2, 2, 2, 1};
  static constexpr int64_t kLevels = 5, kBlocksPerLevel = 3;
  // What `decode` reports: the middle, then each level's residual blocks.
  static constexpr int64_t decodeUnits = 1 + kLevels * kBlocksPerLevel;

  // Throws the checkpoint's error for the first missing tensor and a load error naming the
  // tensor whose shape contradicts 64 latent channels, four output channels or the skip rule.
  QwenImageVAEDecoder(const core::Checkpoint& checkpoint, at::ScalarType dtype);

  at::Tensor decode(const at::Tensor& z, const core::UnitProgress& progress = {}) const;
  // The passes decode evaluates one after another, on channels-last [1, h, w, C] states: the
  // latent through the input convolutions and the middle, one level, the head to [H, W, 4].
  at::Tensor middle(const at::Tensor& z) const;
  // `onBlock` runs after each residual block, its result evaluated.
  at::Tensor level(size_t i, const at::Tensor& x, const std::function<void()>& onBlock = {}) const;
  at::Tensor output(const at::Tensor& x) const;

  Conv conv2, conv1;
  std::vector<Level> levels;
  at::Tensor headNorm;
  Conv head;
};

}  // namespace qwenimage

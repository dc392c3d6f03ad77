#pragma once
// What the Qwen-Image VAE adds to the Wan layer operations: the skip paths of its levels. The
// decoder's skip repeats and shuffles channels into the 2 x 2 upsampled block (the last temporal
// sub-frame of a video VAE's shuffle); the encoder's averages 2 x 2 blocks (with a zero frame
// before the image on temporal levels) into the downsample's channels.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>

#include "WanVAE/WanVAELayers.hpp"

namespace qwenimage {

class QwenImageVAELayers : public wanvae::WanVAELayers {
 public:
  using WanVAELayers::WanVAELayers;

  // outChannels * 4 indices (channel outer, 2 x 2 sub-position inner) into the level's input.
  static at::Tensor dupUpGather(int64_t inChannels, int64_t outChannels, int64_t factorT);
  // x [1, H, W, in] -> [1, 2H, 2W, out] through the gather.
  static at::Tensor dupUp(const at::Tensor& x, const at::Tensor& gather);
  // x [1, H, W, C] -> [1, H/2, W/2, outChannels], means of C * (4 or 8) / outChannels values.
  static at::Tensor avgDown(const at::Tensor& x, int64_t outChannels, bool temporal);

 protected:
  // A load error "<key>: <what>" unless `ok`.
  static void require(bool ok, const core::Checkpoint& ckpt, const std::string& key, const std::string& what);
};

}  // namespace qwenimage

#pragma once
// The layer operations of the Wan VAE family, run for one still image: channel-last activations
// [1, H, W, C], causal 3-D convolutions cut to their last temporal tap. The Wan 2.1 image decoder
// and the Qwen-Image VAE both build on this class.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace wanvae {

class WanVAELayers {
 public:
  struct Conv {
    at::Tensor weight;  // [out, kH, kW, in]
    at::Tensor bias;    // [out]
  };
  struct ResBlock {
    at::Tensor norm1;  // [C_in]
    Conv conv1;        // 3x3
    at::Tensor norm2;  // [C_out]
    Conv conv2;        // 3x3
    std::optional<Conv> shortcut;  // 1x1, when the block changes width
  };

  explicit WanVAELayers(at::ScalarType dtype) : dtype(dtype) {}
  virtual ~WanVAELayers() = default;

  at::ScalarType dtype;
  // Query rows per attention chunk; at least 1.
  int64_t attentionChunk = core::kAttentionQueryBlock;
  // Work (H * W * C_in * k * k) above which a convolution runs in row stripes.
  int64_t convStripeLimit = core::kConvStripeLimit;

  // The channel norm rounded after its scale.
  virtual at::Tensor norm(const at::Tensor& x, const at::Tensor& gamma) const;
  // x * sigmoid(x); float16 runs through float32 (the engine has no float16 kernel for it).
  at::Tensor silu(const at::Tensor& x) const;
  // silu(norm(x, gamma)) in one pass with the same values.
  at::Tensor normSilu(const at::Tensor& x, const at::Tensor& gamma) const;
  // conv(SiLU(norm)) twice, plus the input or its 1x1 shortcut.
  virtual at::Tensor res(const at::Tensor& x, const ResBlock& block) const;
  // Stride 1, zero padding k / 2, plus bias; striped by rows above `convStripeLimit`.
  virtual at::Tensor conv(const at::Tensor& x, const Conv& c) const;
  // conv of x upsampled 2x (nearest); striped, the upsampled input is built a stripe at a time.
  at::Tensor upsampleConv(const at::Tensor& x, const Conv& c) const;
  // One head of width C over all H * W positions from a fused q|k|v 1x1 convolution; returns
  // x + proj(attention). Query rows go in chunks of `attentionChunk`; every chunk reads q, k and v
  // where the convolution wrote them and writes its rows of the array the projection reads.
  at::Tensor attention(const at::Tensor& x, const at::Tensor& normGamma, const Conv& qkv,
                       const Conv& proj) const;
  // res(x, mid1), the middle attention, res(., mid2).
  at::Tensor middleStage(const at::Tensor& x) const;

  // Loading, every tensor cast to `dtype`. A convolution N reads N.weight (rank 5
  // [out, in, kT, kH, kW] cut to tap kT - 1, or rank 4 [out, in, kH, kW]) and N.bias.
  Conv loadConv(const core::Checkpoint& ckpt, const std::string& name) const;
  // N.gamma, stored [C, 1, 1] or [C, 1, 1, 1], flattened to [C].
  at::Tensor loadGamma(const core::Checkpoint& ckpt, const std::string& name) const;
  // N.residual.{0,2,3,6} and, when N.shortcut.weight exists, N.shortcut. A block that changes
  // width without a shortcut fails naming the missing tensor.
  ResBlock loadResBlock(const core::Checkpoint& ckpt, const std::string& name) const;
  // The middle fields from N.0, N.1.norm, N.1.to_qkv, N.1.proj and N.2.
  void loadMiddle(const core::Checkpoint& ckpt, const std::string& name);

  // The middle of the decoders and encoders that build on this class.
  ResBlock mid1;
  at::Tensor attnNorm;
  Conv toQKV;
  Conv proj;
  ResBlock mid2;
};

}  // namespace wanvae

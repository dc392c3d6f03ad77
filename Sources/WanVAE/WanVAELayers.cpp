/*
 * Runs the image layers on channel-last tensors and loads their weights from a checkpoint. Loading
 * brings every kernel to [out, kH, kW, in] and the object's dtype and rejects shapes that do not
 * fit, so the layer methods do no shape checks of their own. Residual blocks and attention are
 * built from the convolution and norm methods, and middleStage chains them with the fields that
 * loadMiddle fills, so loadMiddle must run first. Results are added in place only into arrays a
 * convolution has just produced, never into the caller's input.
 */
#include "WanVAE/WanVAELayers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "WanVAE/ChannelNorm.hpp"

namespace wanvae {
at::Tensor WanVAELayers::norm(const at::Tensor& x, const at::Tensor& gamma) const {
  return channelNorm(x, gamma, NormRounding::afterScale);
}

at::Tensor WanVAELayers::silu(const at::Tensor& x) const {
  if (x.scalar_type() != at::kHalf) return at::silu(x);
  return core::float16Compute({x}, [](const std::vector<at::Tensor>& in) { return at::silu(in[0]); });
}

// Outside float16 the fused kernel does norm and activation together and does not call norm(), so
// an override of norm() takes effect here only for float16.
at::Tensor WanVAELayers::normSilu(const at::Tensor& x, const at::Tensor& gamma) const {
  if (x.scalar_type() != at::kHalf) return core::channelNorm(x, gamma, true);
  return silu(norm(x, gamma));
}

at::Tensor WanVAELayers::res(const at::Tensor& x, const ResBlock& block) const {
  at::Tensor h = conv(normSilu(x, block.norm1), block.conv1);
  // x must stay unchanged up to the final sum, which reads it again directly or through the
  // shortcut.
  h = conv(normSilu(h, block.norm2), block.conv2);
  // h is the convolution's own new array: adding in place saves a full-size one.
  return h.add_(block.shortcut ? conv(x, *block.shortcut) : x);
}

at::Tensor WanVAELayers::conv(const at::Tensor& x, const Conv& c) const {
  return core::conv2dChannelsLast(x, c.weight, c.bias, convStripeLimit);
}

at::Tensor WanVAELayers::upsampleConv(const at::Tensor& x, const Conv& c) const {
  return core::conv2dUpsampled2xChannelsLast(x, c.weight, c.bias, convStripeLimit);
}

// Attention weights are normalised for each query row separately, so the queries can be split into
// chunks while every chunk sees all keys and values. The chunk size limits working memory. The
// views below fix the leading axis at 1, so x must hold exactly one image.
at::Tensor WanVAELayers::attention(const at::Tensor& x, const at::Tensor& normGamma,
                                   const Conv& qkv, const Conv& proj) const {
  if (attentionChunk < 1) throw std::invalid_argument("attention: chunk rows must be positive");
  const int64_t height = x.size(1), width = x.size(2), channels = x.size(3), positions = height * width;
  // [1, 1, H * W, C] views of the convolution's channel-last rows.
  const at::Tensor fused = conv(norm(x, normGamma), qkv).view({1, 1, positions, 3 * channels});
  const at::Tensor q = fused.narrow(3, 0, channels), k = fused.narrow(3, channels, channels);
  const at::Tensor v = fused.narrow(3, 2 * channels, channels);
  at::Tensor o = at::empty({1, height, width, channels}, x.options());
  // rows shares storage with o, so filling it chunk by chunk fills the [1, H, W, C] array that the
  // projection reads, with no joining step.
  const at::Tensor rows = o.view({1, 1, positions, channels});
  const float scale = 1.0f / std::sqrt(static_cast<float>(channels));
  for (int64_t start = 0; start < positions; start += attentionChunk) {
    // The last chunk may be shorter: 10 positions in chunks of 4 run as 4, 4 and 2.
    const int64_t count = std::min(attentionChunk, positions - start);
    at::Tensor chunk = rows.narrow(2, start, count);
    core::scaledDotProductAttentionInto(chunk, q.narrow(2, start, count), k, v, scale);
  }
  return conv(o, proj).add_(x);
}

at::Tensor WanVAELayers::middleStage(const at::Tensor& x) const {
  return res(attention(res(x, mid1), attnNorm, toQKV, proj), mid2);
}

WanVAELayers::Conv WanVAELayers::loadConv(const core::Checkpoint& ckpt,
                                          const std::string& name) const {
  at::Tensor w = ckpt.tensor(name + ".weight");
  at::Tensor b = ckpt.tensor(name + ".bias");
  // For a single image the frames before it count as zeros, so only the last tap of a causal
  // kernel contributes: [out, in, 3, 3, 3] is cut at index 2 to [out, in, 3, 3].
  if (w.dim() == 5) w = w.select(2, w.size(2) - 1);
  if (w.dim() != 4 || w.size(2) != w.size(3)) {
    throw core::LoadError::unsupported(ckpt.prefix() + name + ".weight: shape " +
                                       core::shapeText(w) +
                                       " is not a square 2-D or causal 3-D convolution weight");
  }
  // Compares the element count rather than the shape, as the bias is flattened afterwards.
  if (b.numel() != w.size(0)) {
    throw core::LoadError::unsupported(ckpt.prefix() + name + ".bias: shape " +
                                       core::shapeText(b) + " for " +
                                       std::to_string(w.size(0)) + " outputs");
  }
  return {w.permute({0, 2, 3, 1}).to(dtype).contiguous(), b.reshape({-1}).to(dtype).contiguous()};
}

at::Tensor WanVAELayers::loadGamma(const core::Checkpoint& ckpt, const std::string& name) const {
  return ckpt.tensor(name + ".gamma").reshape({-1}).to(dtype).contiguous();
}

WanVAELayers::ResBlock WanVAELayers::loadResBlock(const core::Checkpoint& ckpt,
                                                  const std::string& name) const {
  ResBlock block{loadGamma(ckpt, name + ".residual.0"), loadConv(ckpt, name + ".residual.2"),
                 loadGamma(ckpt, name + ".residual.3"), loadConv(ckpt, name + ".residual.6"),
                 std::nullopt};
  // The shortcut is optional in the checkpoint; without one the block adds its input directly.
  if (ckpt.has(name + ".shortcut.weight")) {
    block.shortcut = loadConv(ckpt, name + ".shortcut");
  }
  // Axis 3 of the loaded conv1 kernel is the block's input width and axis 0 of conv2 its output
  // width. If they differ, the input cannot be added to the result without a shortcut, so this
  // fails at load instead of during a decode.
  const int64_t in = block.conv1.weight.size(3), out = block.conv2.weight.size(0);
  if (in != out && !block.shortcut) {
    throw core::LoadError::unsupported(ckpt.prefix() + name + ".shortcut.weight: missing, the block changes width from " +
                                       std::to_string(in) + " to " + std::to_string(out));
  }
  return block;
}

void WanVAELayers::loadMiddle(const core::Checkpoint& ckpt, const std::string& name) {
  mid1 = loadResBlock(ckpt, name + ".0");
  attnNorm = loadGamma(ckpt, name + ".1.norm");
  toQKV = loadConv(ckpt, name + ".1.to_qkv");
  proj = loadConv(ckpt, name + ".1.proj");
  mid2 = loadResBlock(ckpt, name + ".2");
}

}  // namespace wanvae

#pragma once
// The H3 audio VAE encoder: 32 kHz audio, one batch element per channel, down by 800 through
// snake-activated convolutions, then a small causal-attention block to 32 normalised latent
// channels at 40 frames per second.
#include <ATen/ATen.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "H3/H3AudioConv.hpp"
#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/DenseLinear.hpp"

namespace h3 {

class H3AudioEncoder {
 public:
  using Trace = std::function<void(const std::string&, const at::Tensor&)>;
  static constexpr int64_t sampleRate = 32000;
  static constexpr int64_t hop = 800;
  static constexpr int64_t heads = 8;

  // When set, every convolution runs as an explicit product over its taps.
  static std::atomic<bool> convsAsMatmul;

  explicit H3AudioEncoder(const std::string& checkpointPath);

  // Two channels [2, L] at 32 kHz cut to a centred whole number of hops. Throws
  // std::invalid_argument for a clip shorter than one hop.
  static at::Tensor prepare(const core::AudioClip& clip);
  // [N, samples] to latents [1, 32, N, ceil(samples / 800)]; traces [N, T, C] features.
  at::Tensor encode(const at::Tensor& audio, const Trace& trace = {}) const;
  // [N, T, C] to [N, T, 32].
  at::Tensor preBlock(const at::Tensor& x) const;
  static at::Tensor geluTanh(const at::Tensor& x);

  int64_t width() const { return convOut_.outChannels(); }

 private:
  struct Unit {
    at::Tensor alpha1;
    H3AudioConv conv1;
    at::Tensor alpha2;
    H3AudioConv conv2;
  };
  struct Block {
    std::vector<Unit> units;
    at::Tensor alpha;
    H3AudioConv down;
  };
  struct Norm {
    at::Tensor w, b;
  };

  at::Tensor conv(const H3AudioConv& c, const at::Tensor& x) const;
  at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha) const;

  H3AudioConv convIn_, convOut_;
  std::vector<Block> blocks_;
  at::Tensor alphaOut_;
  Norm norm1_, norm2_, norm3_, mlpNorm_;
  std::shared_ptr<core::DenseLinear> qkv_, attnProj_, proj_, w0_, w1_, w2_, meanProj_;
  at::Tensor latentsMean_, latentsStd_;
};

}  // namespace h3

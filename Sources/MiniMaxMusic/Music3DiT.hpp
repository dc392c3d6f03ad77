#pragma once
// The Music 3 latent DiT: denoises 128-channel audio latents under the code model's hidden
// states, in overlapping windows of 689 latent frames for long songs. Weights and activations
// are float16 values (computed through float32 where the engine has no float16 kernel).
#include <ATen/ATen.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace music3 {

class Music3DiT {
 public:
  static constexpr int64_t window = 689;
  static constexpr int64_t hop = 344;
  static constexpr int64_t latentChannels = 128;

  struct Block {
    at::Tensor preGamma, preBeta, ffGamma, ffBeta;
    core::LinearPtr qkv, out, glu, ffOut;
  };
  struct Trace {
    std::map<int64_t, at::Tensor> layers;
  };

  Music3DiT(const std::string& checkpointPath, core::Int8Storage storage);

  int64_t dim = 2048, heads = 32, headDim = 64, rotary = 32;
  at::ScalarType dtype = at::kHalf;
  std::vector<Block> blocks;
  at::Tensor condLogits, condScale, condConvW, condConvB, preConv, postConv, fourier;
  core::LinearPtr tEmbed1, tEmbed2, projectIn, projectOut;
  at::Tensor invFreq;
  core::Int8Storage storage;

  // max(1, floor(T * 44100 / 24000 * 960 / 512)).
  static int64_t latentLength(int64_t frames);
  // The window starts for L latent frames (0 alone up to `window` frames).
  static std::vector<int64_t> windowStarts(int64_t length);
  // Hidden states [T, 8 * width] -> conditioning [condition channels, latentLength(T)] float16.
  at::Tensor condition(const at::Tensor& hidden) const;
  at::Tensor timestepEmbedding(const at::Tensor& t) const;
  std::pair<at::Tensor, at::Tensor> rope(int64_t count) const;
  static at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
  // One pass over one window: x [B, 128, L], c [B, cond, L], e [B, dim] -> [B, 128, L].
  at::Tensor transformer(const at::Tensor& x, const at::Tensor& c, const at::Tensor& e, Trace* trace = nullptr) const;
  // Velocity [128, L] float16; no conditioning means the unconditional pass.
  at::Tensor operator()(const at::Tensor& x, float t, const std::optional<at::Tensor>& condition,
                        Trace* trace = nullptr) const;

 private:
  int64_t condChannels_ = 0;
};

}  // namespace music3

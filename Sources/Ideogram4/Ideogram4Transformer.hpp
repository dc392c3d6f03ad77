#pragma once
// The Ideogram 4 denoiser: a single-stream transformer over text tokens and one token per latent
// pixel, with sandwich RMS norms, tanh-gated residuals, scale-only adaLN and three-axis rotary
// positions. One call maps (latent, sigma, context) to a velocity of the latent's shape.
#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace ideogram4 {

struct Ideogram4TransformerConfig {
  int64_t layers = 34;
  int64_t heads = 18;
  int64_t headDim = 256;
  int64_t adalnDim = 512;
  int64_t inChannels = 128;
  float ropeTheta = 5000000.0f;
  std::vector<int64_t> mropeSections{24, 20, 20};
  float eps = 1e-5f;
};

class Ideogram4Transformer {
 public:
  using Config = Ideogram4TransformerConfig;
  static constexpr int64_t imagePositionOffset = 65536;

  struct Layer {
    core::LinearPtr adaln, qkv, o, w1, w2, w3;
    at::Tensor normQ, normK;  // float32
    at::Tensor attentionNorm1, attentionNorm2, ffnNorm1, ffnNorm2;
  };

  class Trace {
   public:
    explicit Trace(std::set<int64_t> layers) : keep(std::move(layers)) {}
    std::set<int64_t> keep;
    std::optional<at::Tensor> input;
    std::map<int64_t, at::Tensor> layers;
  };

  // The layer count is one more than the highest layer index the checkpoint holds (at most
  // config.layers); heads are the width over headDim. Throws the checkpoint's error for a missing
  // tensor and a load error naming the tensor whose width contradicts the head width.
  Ideogram4Transformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage,
                       at::ScalarType dtype);

  // x [128, h, w], context [n, C] -> velocity [128, h, w] in the compute dtype. A cancel skips
  // the remaining layers.
  at::Tensor operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                        Trace* trace = nullptr) const;

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  int64_t dim() const { return dim_; }
  int64_t layerCount() const { return static_cast<int64_t>(layers_.size()); }
  // How wide the text context must be (llm_cond_norm's width), read off a checkpoint file without
  // loading it; nothing when the file holds no such norm.
  static std::optional<int64_t> textWidth(const std::string& checkpointPath);

  // [128, h, w] -> [h * w, 128]: channel 4 ch + p becomes feature 32 p + ch; and its inverse.
  static at::Tensor patchify(const at::Tensor& x);
  static at::Tensor unpatchify(const at::Tensor& tokens, int64_t h, int64_t w);
  // cos and sin [n + gh * gw, headDim], float32.
  static std::pair<at::Tensor, at::Tensor> ropeTable(const Config& config, int64_t textTokens,
                                                     int64_t gh, int64_t gw);
  // The position axis of each of the headDim / 2 frequencies.
  static std::vector<int64_t> frequencyAxes(const Config& config);
  // The sine-then-cosine timestep embedding [1, dim] of 10000 (1 - sigma), float32.
  static at::Tensor timestepEmbedding(float sigma, int64_t dim);
  // One layer over x [N, heads * headDim] in x's dtype, with the conditioning vector c [1, A].
  static at::Tensor block(const Config& config, const Layer& layer, const at::Tensor& x,
                          const at::Tensor& c, const at::Tensor& cos, const at::Tensor& sin);

 private:
  at::Tensor conditioning(float sigma) const;

  Config config_;
  at::ScalarType dtype_;
  int64_t dim_ = 0;
  core::LinearPtr inputProj_;
  at::Tensor llmCondNorm_;
  core::LinearPtr llmCondProj_, tMlpIn_, tMlpOut_, adalnProj_;
  at::Tensor imageIndicator_;
  std::vector<Layer> layers_;
  core::LinearPtr finalAdaln_, finalLinear_;
};

}  // namespace ideogram4

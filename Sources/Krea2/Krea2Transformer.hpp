#pragma once
// The Krea 2 denoiser: a single-stream transformer over fused text tokens and 2 x 2 latent
// patches. The text path attends across the twelve tapped layers of each token, folds them with
// a learned projection and refines across tokens; the 28 main blocks are timestep-modulated,
// with grouped-query attention, per-head RMS norms, a sigmoid output gate and interleaved-pair
// rotary positions on three axes. One call maps (latent, sigma, context) to a velocity.
#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace krea2 {

struct Krea2TransformerConfig {
  int64_t features = 6144;
  int64_t layers = 28;
  int64_t heads = 48;
  int64_t kvHeads = 12;
  int64_t headDim = 128;
  int64_t textDim = 2560;
  int64_t textHeads = 20;
  int64_t textTaps = 12;
  int64_t timeDim = 256;
  int64_t channels = 16;
  int64_t patch = 2;
  std::vector<int64_t> axes{32, 48, 48};
  double ropeTheta = 1000;
  float eps = 1e-5f;
};

// 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))) in float32, back in x's dtype.
at::Tensor gelu(const at::Tensor& x);

class Krea2Transformer {
 public:
  using Config = Krea2TransformerConfig;

  struct MLP {
    core::LinearPtr gate, up, down;
  };
  struct Attention {
    int64_t heads = 0, kvHeads = 0;
    core::LinearPtr wq, wk, wv, gate, wo;
    at::Tensor qNorm, kNorm;  // 1 + scale, float32 [headDim]
  };
  struct TextBlock {
    at::Tensor prenorm, postnorm;
    Attention attn;
    MLP mlp;
  };
  struct Block {
    at::Tensor mod;  // [6F] in the compute dtype
    at::Tensor prenorm, postnorm;
    Attention attn;
    MLP mlp;
  };

  // Named outputs of one call and per-block replacements of a block's input.
  class Trace {
   public:
    std::map<std::string, at::Tensor> states;
    std::vector<std::string> order;  // names in the order they were recorded
    std::map<int64_t, at::Tensor> teacher;
    void record(const std::string& name, const at::Tensor& value);
  };

  // Widths, head counts and the block count come from the checkpoint's shapes and indices.
  // Throws the checkpoint's error at the first missing tensor, and a load error naming the
  // tensor whose shape contradicts the head width, the head grouping or the projector.
  Krea2Transformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage,
                   at::ScalarType dtype);

  // x [C, H, W], context [T, taps, textDim] -> velocity [C, H, W] in the compute dtype. A cancel
  // skips the remaining blocks.
  at::Tensor operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                        Trace* trace = nullptr) const;
  // How wide each tapped layer of the context must be (the first text norm's width), read off a
  // checkpoint file without loading it; nothing when the file holds no such norm.
  static std::optional<int64_t> textWidth(const std::string& checkpointPath);

  // The fused text tokens [T, F], evaluated.
  at::Tensor text(const at::Tensor& context, Trace* trace = nullptr) const;
  at::Tensor textBlock(const TextBlock& block, const at::Tensor& x) const;
  // x [S, D] or [B, S, D]; cos and sin [S, headDim / 2] or undefined for no rotation.
  at::Tensor attention(const Attention& attn, const at::Tensor& x, const at::Tensor& cos,
                       const at::Tensor& sin) const;
  // x [B, heads, S, headDim] turned pairwise (2r, 2r + 1) by the tables, in the compute dtype.
  at::Tensor rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const;
  // cos and sin [positions, headDim / 2], float32, for positions of three components each.
  std::pair<at::Tensor, at::Tensor> ropeTable(const std::vector<std::array<double, 3>>& positions) const;
  // [1, F] in the compute dtype: the timestep MLP over cosines-then-sines of 1000 sigma.
  at::Tensor timestepEmbedding(float sigma) const;
  // The features of the timestep MLP's input, before it: cos(args) then sin(args), float32.
  static at::Tensor timestepFeatures(float sigma, int64_t timeDim);
  // The rotary frequencies in table order and the position axis each one reads.
  static std::vector<std::pair<double, int>> frequencies(const Config& config);
  // down(SiLU(gate(x)) * up(x)), shape-preserving.
  static at::Tensor mlp(const at::Tensor& x, const MLP& mlp);
  // One main block over seq [T + N, F] with the timestep modulation tmod [1, 6F].
  at::Tensor block(const Block& block, const at::Tensor& seq, const at::Tensor& tmod,
                   const at::Tensor& cos, const at::Tensor& sin) const;

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  at::Tensor norm(const at::Tensor& x, const at::Tensor& weight) const;

  Config config_;
  at::ScalarType dtype_;
  core::LinearPtr first_, tmlp0_, tmlp2_, tproj_;
  std::vector<TextBlock> layerwise_;
  at::Tensor projector_;
  std::vector<TextBlock> refiners_;
  at::Tensor txtNorm_;
  core::LinearPtr txtmlp1_, txtmlp3_;
  std::vector<Block> blocks_;
  at::Tensor lastNorm_;
  core::LinearPtr lastLinear_;
  at::Tensor lastMod_;

};

}  // namespace krea2

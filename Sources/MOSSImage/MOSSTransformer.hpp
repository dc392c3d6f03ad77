#pragma once
// The MOSS Image denoiser: unmodulated text blocks refine the projected prompt rows, then image
// rows (one per latent pixel) and text rows run through main blocks that all share one
// modulation vector per call. Feed-forwards are gated units with soft caps; rotary positions
// cover four axes. Any set of main blocks can be skipped in a call (skip-layer guidance).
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

namespace mossimage {

struct MOSSTransformerConfig {
  int64_t dim = 3072;
  int64_t heads = 24;
  int64_t ffnDim = 8192;
  int64_t latentChannels = 128;
  double ropeTheta = 10000;
  float eps = 1e-6f;
};

class MOSSTransformer {
 public:
  using Config = MOSSTransformerConfig;
  static constexpr int64_t headDim = 128;
  static constexpr int64_t ropeColumns = 64;  // four axes of 16 frequencies

  struct TextBlock {
    at::Tensor norm1, norm2;  // bfloat16 [D]
    at::Tensor qNorm, kNorm;  // float32 [headDim], bfloat16 values
    core::LinearPtr qkv, proj, ffnGate, ffnUp, ffnDown;
  };
  struct Block {
    at::Tensor norm1, norm2;
    at::Tensor qNorm, kNorm;
    core::LinearPtr qkv, o, ffnUpGate, ffnDown;
  };
  class Trace {
   public:
    std::optional<at::Tensor> text;      // the refined text rows
    std::map<int64_t, at::Tensor> layers;  // main block index -> its output
  };

  // Widths, heads and the feed-forward width come from the checkpoint's shapes; a checkpoint
  // whose latent channels or head width contradict the configuration fails naming the tensor.
  // Blocks are counted up to the first missing index; an index above a gap fails with the
  // checkpoint's error for the gap's first key.
  MOSSTransformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage);

  // x [C, h, w], context [L, text width] -> velocity [C, h, w] float32. A cancel skips the
  // remaining main blocks.
  at::Tensor operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                        const std::set<int64_t>& skip = {}, Trace* trace = nullptr) const;

  const Config& config() const { return config_; }
  // How wide the prompt rows must be (text_embedder.proj's input, whatever its storage), read off
  // a checkpoint file without loading it; nothing when the file holds no such layer.
  static std::optional<int64_t> textWidth(const std::string& checkpointPath);
  int64_t layerCount() const { return static_cast<int64_t>(blocks_.size()); }
  int64_t textBlockCount() const { return static_cast<int64_t>(textBlocks_.size()); }
  const std::vector<Block>& blocks() const { return blocks_; }

  // cos and sin [gh * gw + textLength, 64], float32: image rows first, then text rows.
  static std::pair<at::Tensor, at::Tensor> ropeTable(int64_t textLength, int64_t gh, int64_t gw,
                                                     double theta = 10000);
  // The cosine-then-sine embedding [1, 256] of 1000 sigma, bfloat16.
  static at::Tensor timestepEmbedding(float sigma);
  // The gated unit in float32, returned in bfloat16: 4 tanh(g / 4) sigmoid(g) 25 tanh(h / 25).
  static at::Tensor situ(const at::Tensor& hidden, const at::Tensor& gate);
  // One main block over rows [N, D] with the shared modulation rows mod [6, 1, D].
  static at::Tensor block(const Config& config, const Block& b, const at::Tensor& x, const at::Tensor& mod,
                          const at::Tensor& cos, const at::Tensor& sin);
  // Attention of the fused projection's rows [N, 3 D] before the output projection, [N, D].
  static at::Tensor attention(const Config& config, const at::Tensor& qkv, const at::Tensor& qNorm,
                              const at::Tensor& kNorm, const at::Tensor& cos, const at::Tensor& sin);

 private:
  at::Tensor textBlock(const TextBlock& b, const at::Tensor& t, const at::Tensor& cos,
                       const at::Tensor& sin) const;
  void loadTextBlocks(const core::Checkpoint& checkpoint, core::Int8Storage storage);
  void loadBlocks(const core::Checkpoint& checkpoint, core::Int8Storage storage);

  Config config_;
  core::LinearPtr videoEmbedder_, textProj_, time1_, time2_, sharedModulation_;
  std::vector<TextBlock> textBlocks_;
  std::vector<Block> blocks_;
  at::Tensor finalNorm_;
  core::LinearPtr finalLinear_, headModulation_;
};

}  // namespace mossimage

#pragma once
// PAN 2's denoiser: a dual-stream transformer whose blocks keep a video and a text stream with
// their own projections and feed-forwards and join them in one attention over all tokens. The
// context path refines the text encoder's states into the text stream once per generation; the
// forward pass maps the 97-channel latent (noisy latent, condition, mask) to a 48-channel velocity.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {
class Checkpoint;
}

namespace pan2 {

struct PAN2TransformerConfig {
  int64_t dim = 4096;
  int64_t heads = 32;
  int64_t inChannels = 97;
  int64_t outChannels = 48;
  int64_t textDim = 4096;
  std::vector<int64_t> ropeAxes{16, 56, 56};
  float ropeTheta = 256.0f;
  float ropeTemporalScale = 2.0f / 3.0f;
  float eps = 1e-6f;
  float refinerEps = 1e-5f;

  int64_t headDim() const { return dim / heads; }
};

class PAN2Transformer {
 public:
  using Config = PAN2TransformerConfig;

  struct Attention {
    core::LinearPtr q, k, v, o;
    at::Tensor qNorm, kNorm;  // [headDim] bfloat16
  };
  struct Refiner {
    at::Tensor norm1, norm2;  // [dim] bfloat16
    Attention attn;
    core::LinearPtr ffUp, ffDown;
  };
  struct Block {
    core::LinearPtr modulation;  // dim -> 6 dim, float32
    at::Tensor textTable;        // [6, dim] float32
    Attention video, text;
    core::LinearPtr ffUp, ffDown, ffTextUp, ffTextDown;
  };
  // Filled by the pass it is given to.
  class Trace {
   public:
    std::optional<at::Tensor> context;
    std::map<int64_t, at::Tensor> video, text;
  };
  using Rope = std::pair<at::Tensor, at::Tensor>;  // cos, sin [tokens, headDim / 2] float32

  // Sizes come from the checkpoint: the width from x_embedder, heads of 128 (the rotary axes'
  // sum), refiner and block counts from the indices present. Throws the checkpoint's error for
  // a missing tensor and a load error naming the tensor whose shape the pass cannot use.
  PAN2Transformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage);

  const Config& config() const { return config_; }
  int64_t layerCount() const { return static_cast<int64_t>(blocks_.size()); }
  int64_t refinerCount() const { return static_cast<int64_t>(refiners_.size()); }
  // How wide the text states must be (context_embedder's input).
  int64_t textWidth() const;
  // The same read off a checkpoint without loading it: the width its context norm takes.
  static int64_t textWidth(const core::Checkpoint& checkpoint);

  // Text states [L, textDim] -> the refined text stream [L, dim] bfloat16.
  at::Tensor context(const at::Tensor& text) const;
  Rope rope(int64_t t, int64_t h, int64_t w) const;
  // x [inChannels, T, H, W] (H, W even) -> velocity [outChannels, T, H, W] float32. A cancel
  // request ends the block loop early; the output keeps its full shape.
  at::Tensor forward(const at::Tensor& x, float timestep, const at::Tensor& context,
                     const std::optional<Rope>& rope = std::nullopt, Trace* trace = nullptr) const;
  at::Tensor operator()(const at::Tensor& x, float timestep, const at::Tensor& context,
                        const std::optional<Rope>& rope = std::nullopt, Trace* trace = nullptr) const {
    return forward(x, timestep, context, rope, trace);
  }

  // [C, T, H, W] -> [T (H/2) (W/2), 4C] with feature 4c + 2 (row in patch) + column; and back.
  static at::Tensor patchify(const at::Tensor& x);
  static at::Tensor unpatchify(const at::Tensor& tokens, int64_t channels, int64_t t, int64_t h, int64_t w);
  // [1, 256] float32: cosines then sines of t * exp(-ln(10000) i / 128).
  static at::Tensor timestepEmbedding(float timestep);

  // One block over the video and text streams.
  std::pair<at::Tensor, at::Tensor> block(const Block& block, const at::Tensor& video, const at::Tensor& text,
                                          const at::Tensor& tembSilu, const Rope& rope) const;
  at::Tensor jointAttention(const Block& block, const at::Tensor& nv, const at::Tensor& nt, const Rope& rope) const;
  at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) const;
  const std::vector<Block>& blocks() const { return blocks_; }

  // Times block 0's pieces on synthetic streams; one line per piece to `log`.
  static void bench(const PAN2Transformer& model, int64_t videoTokens, int64_t textTokens,
                    const std::function<void(const std::string&)>& log);
  // The eleven labels of the bench lines, in order.
  static const std::vector<std::string>& benchLabels();
  // A bench line: the label padded to 28 characters (not bytes), the mean in 8 columns, " ms".
  static std::string benchLine(const std::string& label, double milliseconds);

  // Pieces shared with the bench.
  at::Tensor heads(const at::Tensor& x, const at::Tensor& weight, float eps) const;
  at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const;
  // Query, key and value head-major [heads, tokens, headDim] (bfloat16) -> [tokens, dim].
  at::Tensor attendJoint(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const;
  // An uninitialised [heads, tokens, headDim] bfloat16 buffer for attendJoint's inputs.
  at::Tensor jointHeads(int64_t tokens) const;
  // down(gelu(up(x))).
  static at::Tensor feedForward(const core::LinearLayer& up, const core::LinearLayer& down, const at::Tensor& x);

 private:
  Attention attention(const core::Checkpoint& ck, const std::string& prefix, bool text,
                      core::Int8Storage storage) const;

  Config config_;
  at::ScalarType dtype_ = at::kBFloat16;
  core::LinearPtr patchEmbed_, time1_, time2_;
  at::Tensor contextNorm_;
  core::LinearPtr contextProj_;
  std::vector<Refiner> refiners_;
  at::Tensor typeEmbedding_;
  std::vector<Block> blocks_;
  core::LinearPtr headModulation_, projOut_;
};

// x / rms(x) in float32 with unit weight, rounded to bfloat16, then times the bfloat16 weight.
at::Tensor pan2RmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps);

}  // namespace pan2

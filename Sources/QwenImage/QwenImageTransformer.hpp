#pragma once
// The Qwen-Image denoiser. Text and reference-image tokens run through the blocks once per
// render (`prefix`), leaving each block's rotated keys and values; every sampling step then
// carries only the target image's tokens, whose queries attend to those cached keys and values
// followed by their own.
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

namespace qwenimage {

struct QwenImageTransformerConfig {
  int64_t layers = 32;  // replaced by the blocks the checkpoint holds
  int64_t heads = 32;   // replaced by the width over headDim
  int64_t headDim = 128;
  int64_t channels = 64;
  int64_t mlpHidden = 12288;  // replaced by half the fused projection's rows
  std::vector<int64_t> axes{16, 56, 56};
  double ropeTheta = 10000.0;
  float eps = 1e-6f;

  int64_t dim() const { return heads * headDim; }
};

class QwenImageTransformer {
 public:
  using Config = QwenImageTransformerConfig;
  using Position = std::array<double, 3>;

  struct Block {
    core::LinearPtr q, k, v, out, gateUp, down;
    at::Tensor qNorm, kNorm;  // float32 [headDim]
  };

  struct Prefix {
    int64_t length = 0;
    double next = 0.0;
    std::vector<at::Tensor> keys;    // per block [heads, P, headDim]
    std::vector<at::Tensor> values;  // per block [heads, P, headDim]
  };

  class Trace {
   public:
    std::map<std::string, at::Tensor> states;
  };

  // Where the text segments and the reference grids go in the joint prefix sequence.
  struct Layout {
    struct Piece {
      bool text = true;
      int64_t begin = 0, end = 0;  // text rows of the context, or the reference index in `begin`
    };
    std::vector<Piece> pieces;
    std::vector<Position> positions;  // one per prefix token
    std::vector<int32_t> limits;      // key limit of each prefix token (query i sees j < limit)
    double next = 0.0;
  };

  // Throws the checkpoint's error for a missing tensor and a load error naming the tensor whose
  // shape contradicts the head width or the latent channels.
  QwenImageTransformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage,
                       at::ScalarType dtype);

  // context [L, D] float32; references [channels, h, w] each; slots per reference; target (h, w).
  Prefix prefix(const at::Tensor& context, const std::vector<at::Tensor>& references,
                const std::vector<int64_t>& slots, std::pair<int64_t, int64_t> target,
                Trace* trace = nullptr) const;
  // x [channels, H, W] -> velocity [channels, H, W] in the model dtype.
  at::Tensor operator()(const at::Tensor& x, float sigma, const Prefix& prefix,
                        Trace* trace = nullptr) const;

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  // How wide the text states must be (txt_in's norm), read off a checkpoint file without loading
  // it; nothing when the file holds no such norm.
  static std::optional<int64_t> textWidth(const std::string& checkpointPath);

  // The joint sequence's order, positions and mask limits for L context rows, the references'
  // grids (h, w) and their slots, against the target grid.
  static Layout layout(int64_t contextRows, const std::vector<std::pair<int64_t, int64_t>>& grids,
                       const std::vector<int64_t>& slots, std::pair<int64_t, int64_t> target);
  // The target's own positions, row-major: (next, i - (H - H/2), j - (W - W/2)).
  static std::vector<Position> targetPositions(double next, int64_t h, int64_t w);
  // Per-axis frequencies, axis 0's first: headDim / 2 values with the defaults.
  static std::vector<double> frequencies(const Config& config);
  // cos and sin [N, headDim / 2] float32.
  static std::pair<at::Tensor, at::Tensor> ropeTable(const Config& config,
                                                     const std::vector<Position>& positions);
  // The 256-wide cosine-then-sine embedding of a bfloat16-rounded timestep, float32 [1, 256].
  static at::Tensor timestepFeatures(float sigma);

 private:
  struct Modulation {
    at::Tensor scale1, gate1, scale2, gate2;
  };
  at::Tensor timestepEmbedding(float sigma) const;
  Modulation modulationRows(const at::Tensor& temb) const;
  at::Tensor modulatedNorm(const at::Tensor& x, const at::Tensor& scale) const;
  at::Tensor gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) const;
  at::Tensor mlp(const Block& block, const at::Tensor& x) const;
  at::Tensor normRope(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& cos,
                      const at::Tensor& sin) const;
  // q, k, v [heads, N, headDim].
  std::array<at::Tensor, 3> qkv(const Block& block, const at::Tensor& x, const at::Tensor& cos,
                                const at::Tensor& sin) const;
  at::Tensor textTokens(const at::Tensor& context) const;
  at::Tensor imageTokens(const at::Tensor& latent) const;
  // The block's residual tail after attention: out projection, gated residuals and the MLP.
  at::Tensor finishBlock(const Block& block, const at::Tensor& h, const at::Tensor& attended,
                         const Modulation& mod) const;

  Config config_;
  at::ScalarType dtype_;
  at::Tensor textNorm_;  // float32, stored + 1
  core::LinearPtr txtIn_, txtOut_, imgIn_, t1_, t2_, modulation_;
  std::vector<Block> blocks_;
  core::LinearPtr normOut_, projOut_;
};

}  // namespace qwenimage

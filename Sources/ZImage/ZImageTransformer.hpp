#pragma once
// The Z-Image denoiser: text rows and image rows each refined by their own short stack (the text
// stack unmodulated), then joined, text first, and run through time-modulated blocks with
// three-axis interleaved-pair rotary positions. One call maps (latent, sigma, context) to the
// negated prediction, which the sampler reads as the velocity v of denoised = x - sigma v.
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

namespace zimage {

struct ZImageTransformerConfig {
  int64_t layers = 30;
  int64_t refinerLayers = 2;
  int64_t heads = 30;
  int64_t headDim = 128;
  int64_t adalnDim = 256;
  int64_t channels = 16;
  int64_t patch = 2;
  std::vector<int64_t> axes{32, 48, 48};
  double ropeTheta = 256.0;
  int64_t padMultiple = 32;
  float eps = 1e-5f;
  float timeScale = 1000.0f;

  int64_t dim() const { return heads * headDim; }
};

class ZImageTransformer {
 public:
  using Config = ZImageTransformerConfig;
  using Position = std::array<double, 3>;
  // Frequencies of the sinusoidal time features: the time MLP reads twice as many.
  static constexpr int64_t kTimeFrequencies = 128;

  struct Block {
    core::LinearPtr adaln;  // null in the context refiner
    core::LinearPtr qkv, out, w1, w2, w3;
    at::Tensor qNorm, kNorm;  // float32 [headDim]
    at::Tensor attentionNorm1, attentionNorm2, ffnNorm1, ffnNorm2;
  };

  // Named activations of one call: "context_refiner<i>_out", "noise_refiner0_in",
  // "noise_refiner<j>_out", "layer00_in", "layer%02d_out".
  class Trace {
   public:
    std::map<std::string, at::Tensor> states;
  };

  // Block counts are one more than the highest index each stack holds, so an index missing below
  // it fails with the checkpoint's error for that block's first key. Throws a load error naming
  // the tensor whose width contradicts the head width, the latent patch or the time features.
  ZImageTransformer(const core::Checkpoint& checkpoint, Config config, core::Int8Storage storage,
                    at::ScalarType dtype);

  // x [C, H, W] (leading axes of size 1 allowed: the last three are read), context [L, text
  // width] in any float dtype -> the negated prediction in x's shape and the compute dtype. A
  // cancel skips the remaining main blocks.
  at::Tensor operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                        Trace* trace = nullptr) const;

  // The conditioning vector [1, width] of the time MLP over cos-then-sin features of
  // (1 - sigma) * timeScale.
  at::Tensor timestepEmbedding(float sigma) const;
  // cos and sin [positions, sum(axes) / 2], float32, angles in double.
  static std::pair<at::Tensor, at::Tensor> ropeTable(const Config& config,
                                                     const std::vector<Position>& positions);
  // The rows' positions: Lc text rows at (k + 1, 0, 0), then h x w image rows at
  // (Lc + 1, row, column), then `imagePad` rows at (0, 0, 0).
  static std::vector<Position> positions(int64_t textRows, int64_t h, int64_t w, int64_t imagePad);
  // Rows needed to pad `rows` to a multiple of `multiple`.
  static int64_t padCount(int64_t rows, int64_t multiple);

  // One block over x [N, D] in x's dtype; `c` undefined means no modulation.
  static at::Tensor block(const Config& config, const Block& b, const at::Tensor& x, const at::Tensor& c,
                          const at::Tensor& cos, const at::Tensor& sin);
  static at::Tensor attention(const Config& config, const Block& b, const at::Tensor& x, const at::Tensor& cos,
                              const at::Tensor& sin);
  // x [N, heads, headDim]: RMS norm (eps 2^-23) and interleaved-pair rotation in float32, back in
  // x's dtype.
  static at::Tensor normRope(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& cos,
                             const at::Tensor& sin);

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  int64_t dim() const { return config_.dim(); }
  // How wide the text states must be (cap_embedder's norm), read off a checkpoint file without
  // loading it; nothing when the file holds no such norm.
  static std::optional<int64_t> textWidth(const std::string& checkpointPath);
  const std::vector<Block>& contextRefiner() const { return contextRefiner_; }
  const std::vector<Block>& noiseRefiner() const { return noiseRefiner_; }
  const std::vector<Block>& layers() const { return layers_; }

 private:
  Block loadBlock(const core::Checkpoint& checkpoint, const std::string& prefix, bool modulated,
                  core::Int8Storage storage) const;

  Config config_;
  at::ScalarType dtype_;
  core::LinearPtr xEmbedder_;
  at::Tensor capNorm_;
  core::LinearPtr capLinear_;
  at::Tensor capPad_, xPad_;
  core::LinearPtr tMlp0_, tMlp2_;
  std::vector<Block> contextRefiner_, noiseRefiner_, layers_;
  core::LinearPtr finalAdaln_, finalLinear_;
};

}  // namespace zimage

#pragma once
// The H3 video VAE decoder: a transformer over the latent cells of 256-pixel tiles that emits
// 16 x 16 pixel patches over 4 frames per token (1 for image decoders), decoding long clips in
// cross-faded windows of 7 latent frames that stream out through a callback.
#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "H3/H3VAETiling.hpp"
#include "H3/H3VideoDecoderBlock.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/UnitProgress.hpp"

namespace h3 {

class H3VideoDecoder {
 public:
  using Block = H3VideoDecoderBlock;
  // Windows decoded so far of all of them (`windowCount`); tiles for an image (`tileCount`).
  using Progress = core::UnitProgress;
  using Emit = std::function<void(const at::Tensor&)>;

  struct LatentStats {
    at::Tensor mean, std;  // [24] float32
  };

  // Throws core::LoadError: the checkpoint's own for missing tensors, unsupported for a file
  // whose layout this decoder does not run.
  H3VideoDecoder(const std::string& checkpointPath, at::ScalarType dtype,
                 core::Int8Storage storage = core::Int8Storage::resident);

  // latents [1, 24, T >= 2, h, w]; emits float32 frames [1, 3, n, 16h s, 16w s] in [0, 1] in
  // frame order, 17 frames for every 5 latent frames. Returns early, without error, when the
  // process is cancelled between windows.
  void decode(const at::Tensor& latents, const Progress& progress, const Emit& emit) const;
  at::Tensor decode(const at::Tensor& latents, const Progress& progress = {}) const;
  // latents [1, 24, 1, h, w] through an image decoder.
  at::Tensor decodeImage(const at::Tensor& latents, const Progress& progress = {}) const;
  // One window, tiled or in a single pass, its first 3 frames dropped.
  at::Tensor decodeWindow(const at::Tensor& latents, bool tiled) const;

  // The transformer pass: de-normalised latent tiles [B, 24, T, h, w] in dtype to normalised
  // frames [B, C, T patchT, 16h, 16w].
  at::Tensor decodePixels(const at::Tensor& latents) const;
  // Cosine and sine tables [T h w + suffix, 8 axes] in dtype.
  std::pair<at::Tensor, at::Tensor> ropeTable(int64_t t, int64_t h, int64_t w,
                                              int64_t suffix) const;
  // Cell coordinate of cell i of n on (-1, 1), rounded through half precision.
  static float cellCoordinate(int64_t i, int64_t n);

  static LatentStats latentStats(const core::Checkpoint& checkpoint);
  static LatentStats builtInStats();
  // Frames delivered for T latent frames.
  static int64_t outputFrames(int64_t latentFrames);
  // The windows `decode` runs for T >= 2 latent frames.
  static int64_t windowCount(int64_t latentFrames);
  // The tiles of one latent frame of h x w cells, at the decoder's tiling (the default one).
  static int64_t tileCount(int64_t h, int64_t w);
  // [B, 12, T, H, W] to [B, 3, T, 2H, 2W].
  static at::Tensor pixelShuffle(const at::Tensor& x);
  // Reads a layer's weights now, so that decoding never waits on the file.
  static void materialize(const core::LinearLayer& layer);

  int64_t blockCount() const { return static_cast<int64_t>(blocks_.size()); }
  int64_t outChannels() const { return projOut_->outFeatures() / (patchT_ * 256); }
  int64_t outputScale() const { return outChannels() == 12 ? 2 : 1; }
  bool isImageDecoder() const { return patchT_ == 1; }
  int64_t heads() const { return heads_; }
  int64_t patchT() const { return patchT_; }
  int64_t ropeAxes() const { return ropeAxes_; }
  std::optional<float> fixedFrame() const { return fixedFrame_; }
  int64_t registerCount() const { return registerTokens_.size(1); }
  int64_t hidden() const { return registerTokens_.size(2); }
  at::ScalarType dtype() const { return dtype_; }
  const LatentStats& stats() const { return stats_; }
  const H3VAETiling& tiling() const { return tiling_; }
  int64_t tileBatch = 16;

 private:
  void load(const core::Checkpoint& ck, const std::string& name, core::Int8Storage storage);
  at::Tensor denormalize(const at::Tensor& latents) const;
  // `tilesDone` hears the tiles decoded so far after each batch of them.
  at::Tensor tiledDecode(const at::Tensor& x, const std::function<void(int64_t tilesDone)>& tilesDone = {}) const;
  at::Tensor finalize(const at::Tensor& x) const;

  H3VAETiling tiling_{};
  int64_t heads_ = 0, patchT_ = 4, ropeAxes_ = 3;
  std::optional<float> fixedFrame_;
  at::ScalarType dtype_;
  at::Tensor postQuantW_, postQuantB_, registerTokens_, normOutW_, normOutB_, invFreq_, headOnes_;
  core::LinearPtr xEmbedder_, projOut_;
  std::vector<Block> blocks_;
  LatentStats stats_;
};

}  // namespace h3

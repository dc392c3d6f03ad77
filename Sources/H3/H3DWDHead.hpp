#pragma once
// The DWD pixel head: decodes video pixels straight from the H3 transformer's final hidden
// states. Each token becomes expansion x expansion sub-tokens of width 2048 that run through
// refiner blocks (the video decoder's block) with shifted-window attention and five global
// tokens per temporal block, then project to 16 x 16 pixel patches of 1 frame (the first
// latent frame of a block) or 4 frames.
#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "H3/H3VideoDecoderBlock.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

class H3DWDHead {
 public:
  using Emit = std::function<void(const at::Tensor&)>;
  static constexpr int64_t dim = 2048;
  static constexpr int64_t heads = 32;
  static constexpr int64_t headDim = 64;
  static constexpr int64_t window = 16;
  static constexpr int64_t blockT = 5;
  static constexpr int64_t timeShift = 2;
  static constexpr int64_t numGlobal = 5;
  static constexpr int64_t registers = 4;
  static constexpr int64_t rowChunk = 65536;

  struct Geometry {
    struct Batch {
      at::Tensor q, k;  // int64 row indices, window after window
      int64_t n = 0, l = 0, lk = 0;
    };
    struct Shift {
      at::Tensor cos, sin;  // [rows, 24] bfloat16
      std::vector<Batch> batches;
      at::Tensor inverse;   // [rows]: each row's position in the batch-ordered rows
    };
    int64_t rows = 0, gridRows = 0, blocks = 0;
    std::vector<Shift> shifts;  // (0, 0), then (8, 2)
  };

  // Throws core::LoadError: the checkpoint's own for a missing tensor, unsupported for another
  // head form or a layout that contradicts the fixed sizes.
  explicit H3DWDHead(const core::Checkpoint& checkpoint);

  int64_t layerCount() const { return static_cast<int64_t>(blocks_.size()); }
  // The widths it reads: the tower's hidden states and its time embedding.
  int64_t hiddenWidth() const { return featureExpand_->inFeatures(); }
  int64_t timeWidth() const { return normLinear_->inFeatures(); }
  int64_t expansion() const { return expansion_; }
  // The window plan of T latent frames of H x W sub-tokens; the last plan is kept.
  const Geometry& geometry(int64_t t, int64_t h, int64_t w);
  // hidden [t h w, D] of the video rows, tEmb the video time embedding (D values); emits
  // [1, 3, F, 16 H, 16 W] float32 pixels in [0, 1] per temporal block of 5 latent frames.
  void decode(const at::Tensor& hidden, const at::Tensor& tEmb, std::array<int64_t, 3> tokens,
              const Emit& emit);
  // Attention of q, k, v [rows, 32, 64] within each row's window of the shift, back in row order.
  static at::Tensor windowAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                    const Geometry::Shift& shift);
  // Windows of `size` over [0, n), shifted back by `shift`.
  static std::vector<std::pair<int64_t, int64_t>> spans(int64_t n, int64_t shift, int64_t size);

 private:
  Geometry::Shift buildShift(int64_t t, int64_t h, int64_t w, int64_t spatialShift, int64_t temporalShift) const;
  at::Tensor attention(const at::Tensor& x, const H3VideoDecoderBlock& block, const Geometry::Shift& shift) const;

  core::LinearPtr normLinear_, featureExpand_, projOut_, firstProjOut_;
  int64_t expansion_ = 1;
  at::Tensor registerTokens_, normOutW_, normOutB_, invFreq_, headOnes_;
  std::vector<H3VideoDecoderBlock> blocks_;
  std::optional<std::pair<std::array<int64_t, 3>, Geometry>> geometryCache_;
};

}  // namespace h3

#pragma once
// The Qwen3-VL vision tower: patches of one preprocessed image to one token per 2 × 2 patch
// window, projected to the text tower's width, plus the deepstack features taken from
// intermediate blocks. Dense float weights only.
#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "Qwen3VL/Qwen3VLGrid.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/DenseLinear.hpp"

namespace qwen3vl {

struct Qwen3VLVisionConfig {
  int64_t hidden = 1152;  // replaced by the checkpoint's patch-embedding width
  int64_t heads = 16;
  int64_t patchSize = 16;
  int64_t temporalPatch = 2;
  int64_t mergeSize = 2;
  std::vector<int64_t> deepstackIndexes{8, 16, 24};
  float eps = 1e-6f;
};

class Qwen3VLVision {
 public:
  using Config = Qwen3VLVisionConfig;

  struct Block {
    at::Tensor norm1W, norm1B, norm2W, norm2B;
    core::DenseLinear qkv, proj, fc1, fc2;
  };

  struct Merger {
    at::Tensor normW, normB;
    core::DenseLinear fc1, fc2;
    bool postShuffle = false;  // norm over the joined hidden × 4 features instead of hidden
  };

  struct Output {
    at::Tensor merged;                  // [N / 4, out]
    std::vector<at::Tensor> deepstack;  // one [N / 4, out] per deepstack block, in block order
  };

  // Throws the checkpoint's LoadError for a missing tensor, and LoadError unsupported when the
  // checkpoint's shapes contradict the configuration.
  explicit Qwen3VLVision(const core::Checkpoint& checkpoint, Config config = {},
                         at::ScalarType dtype = at::kFloat);

  // patches [t × h × w, 1536] in the preprocessing's patch order; grid in patches.
  Output operator()(const at::Tensor& patches, const Grid& grid) const;

  const Config& config() const { return config_; }
  at::ScalarType dtype() const { return dtype_; }
  int64_t gridSide() const { return gridSide_; }
  const std::vector<Block>& blocks() const { return blocks_; }

  // The first block's input: the float32 patch product plus the position table, rounded to the
  // tower's dtype once, [N, hidden].
  at::Tensor patchEmbedding(const at::Tensor& patches, const Grid& grid) const;
  // The learned position table bilinearly resampled to the grid, in patch order [N, hidden].
  at::Tensor positionEmbedding(const Grid& grid) const;
  // cos and sin [N, head width] of the 2-D rotary embedding, in patch order.
  std::pair<at::Tensor, at::Tensor> rotaryTable(const Grid& grid) const;
  // Float32 rounded to 10 mantissa bits, ties away from zero, as TensorFloat-32 inputs are.
  static at::Tensor tf32(const at::Tensor& x);

 private:
  at::Tensor block(const Block& b, const at::Tensor& x, const at::Tensor& cos,
                   const at::Tensor& sin) const;
  at::Tensor merge(const Merger& m, const at::Tensor& x) const;
  void checkShapes() const;

  Config config_;
  at::ScalarType dtype_;
  at::Tensor patchW_, patchB_;
  at::Tensor posEmbed_;
  int64_t gridSide_ = 0;
  std::vector<Block> blocks_;
  Merger merger_;
  std::vector<Merger> deepstackMergers_;  // one per deepstack index, in the same order
};

}  // namespace qwen3vl

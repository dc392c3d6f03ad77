#pragma once
// The tiny preview decoder: a causal convolutional decoder that turns H3 video latents into
// cheap preview frames, 5 latent frames per pass with a one-frame memory per block, time x4
// and space x16 (x8 at half size). Reads the sampler's latents as they are.
#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"

namespace h3 {

class H3PreviewDecoder {
 public:
  using Emit = std::function<void(const at::Tensor&)>;
  static constexpr int64_t chunk = 5;
  static constexpr int64_t timeScale = 4;

  struct Conv {
    at::Tensor weight;  // [out, in, kh, kw] in dtype
    at::Tensor bias;    // [out] or undefined
    at::Tensor workWeight, workBias;  // the same in the work type
  };
  struct MemBlock {
    Conv c0, c2, c4;
  };
  struct Level {
    std::vector<MemBlock> blocks;
    Conv grow;
    int64_t growStride = 1;
    Conv conv;
  };

  // Throws core::LoadError: missing weights, or unsupported for another decoder's file.
  H3PreviewDecoder(const core::Checkpoint& checkpoint, bool halfSize, at::ScalarType dtype);

  // Decodes batch item 0 of latents [B, 24, T, h, w] and emits frames [n, H, W, 3] in [0, 1]
  // piece by piece, at most `limit` in all. An error thrown by emit ends the decode.
  void decode(const at::Tensor& latents, std::optional<int64_t> limit, const Emit& emit) const;
  // The frame budget of an unlimited decode: max(0, 17 ceil(T / 5) - 12).
  static int64_t frames(int64_t latentFrames);
  // One pass over x [n, 24, h, w] (dtype's values) with the blocks' memory (9 entries); frames
  // [4n, H, W, 3] in float32.
  at::Tensor run(const at::Tensor& x, std::vector<at::Tensor>& memory) const;
  // The type the decoder computes and holds its values in: dtype, or float32 where this CPU class
  // computes dtype so (core::computeType), each value then rounded where dtype would round it.
  at::ScalarType workType() const { return work_; }

  bool halfSize() const { return halfSize_; }
  int64_t scale() const { return halfSize_ ? 8 : 16; }

 private:
  at::Tensor conv(const Conv& c, const at::Tensor& x) const;
  // t (the work type) rounded to dtype in place where the work type is wider.
  at::Tensor rounded(at::Tensor t) const;

  at::ScalarType dtype_, work_;
  bool halfSize_;
  Conv convIn_, convOut_;
  std::vector<Level> levels_;
};

}  // namespace h3

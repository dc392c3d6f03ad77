#pragma once
// The checked shape of one attention call and its mask as a broadcast view, shared by the
// attention kernels.

#include <ATen/ATen.h>

#include "VelmoraCore/Compute/Compute.hpp"

namespace core::detail {

struct AttentionGeometry {
  int64_t batch, heads, queries, width, kvHeads, keys, valueWidth, ratio;
};

// What a softmax over masked scores still needs: the scale of its exponents, and the keys it
// reads, the first `live` of the span (a causal mask hides the rest).
struct MaskedScores {
  float expScale;
  int64_t live;
};

// The mask as a [B, H, Lq, Lk] view (broadcast strides), float32 (additive) or bool.
struct MaskView {
  AttentionMask kind = AttentionMask::none;
  at::Tensor data;
  bool additive = false;
  int64_t sb = 0, sh = 0, sq = 0, sk = 0;

  // The attention's rule for the raw scores s of keys k0 ... k0 + n - 1 of one row: an array mask
  // scales them and adds its values (or sets hidden keys to -inf), after which the exponents take
  // no scale; without one the scores stay raw and the exponents take `scale`.
  MaskedScores apply(float* s, int64_t k0, int64_t n, const AttentionGeometry& g, float scale, int64_t batch,
                     int64_t head, int64_t query) const;
};

}  // namespace core::detail

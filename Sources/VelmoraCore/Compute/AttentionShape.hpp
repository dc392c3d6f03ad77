#pragma once
// The checked shape of one attention call and its mask as a broadcast view, shared by the
// attention kernels.

#include <ATen/ATen.h>

#include "VelmoraCore/Compute/Compute.hpp"

namespace core::detail {

struct AttentionGeometry {
  int64_t batch, heads, queries, width, kvHeads, keys, valueWidth, ratio;
};

// The mask as a [B, H, Lq, Lk] view (broadcast strides), float32 (additive) or bool.
struct MaskView {
  AttentionMask kind = AttentionMask::none;
  at::Tensor data;
  bool additive = false;
  int64_t sb = 0, sh = 0, sq = 0, sk = 0;
};

}  // namespace core::detail

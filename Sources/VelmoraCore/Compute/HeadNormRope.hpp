#pragma once
// The query/key head norm and rotary positions of attention layers in one pass.

#include <ATen/ATen.h>

#include <vector>

namespace core {

// Each head row of x [B, T, H, D] RMS-normalised over D with `weight` [D] (any float type;
// undefined for none) as rmsNorm does, then rotated in the rotate-half form by cos and sin
// [T, D / 2] as ropeRotateHalf does, written to out [B, H, T, D] (x's dtype, float32 or bfloat16).
// x and out need a contiguous last axis and may have any other strides, so out can be a window of
// a key/value cache. The values of ropeRotateHalf(rmsNorm(x, weight, eps).transpose(1, 2), cos,
// sin), in one pass: for a decoded token those are a dozen calls on a few thousand values.
void rmsNormRopeInto(const at::Tensor& x, const at::Tensor& weight, float eps, const at::Tensor& cos,
                     const at::Tensor& sin, const at::Tensor& out);

// One x, weight and out of rmsNormRopeInto. A part that does not normRotate is written to out as
// it is (a layer's values into its cache); its weight is not read.
struct HeadNormRope {
  at::Tensor x, weight, out;
  bool normRotate = true;
};

// Several at the same positions (a layer's queries, keys and values), their rows sharing the
// threads in one pass.
void rmsNormRopeInto(const std::vector<HeadNormRope>& parts, float eps, const at::Tensor& cos, const at::Tensor& sin);

}  // namespace core

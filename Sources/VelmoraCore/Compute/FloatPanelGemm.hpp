#pragma once
// The product of activation rows with a weight held in any of the layers' forms (bfloat16,
// float16, int8 codes with their scale and rotation, float8, NVFP4), in float32 on a CPU whose
// bfloat16 products are not native: each thread decodes the weight's tile blocks its tasks
// multiply, once per call, straight into float32 tiles, so that no float32 copy of the weight is
// made and no 16-bit product reaches ATen's scalar loops. Each float32 sum leaves through the
// caller's finish as it is stored.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace core {

// Whether the float32 panel product serves this CPU's 16-bit and quantised products: it has AVX2
// and FMA (or AVX-512) but not AVX-512 BF16, whose bfloat16 products are native.
bool floatPanelsServe();

// Whether x [..., k] multiplies in float32 panels into `type`: floatPanelsServe() holds, x is a
// float array of at least one row of k values and `type` a float type.
bool floatPanelsTake(const at::Tensor& x, int64_t k, at::ScalarType type);

namespace detail {

// A weight [N, K] row by row as float32 values: each decoder keeps the storage's own rounding
// (a weight the layer forms in bfloat16 decodes to bfloat16 values).
class WeightRows {
 public:
  virtual ~WeightRows() = default;
  virtual int64_t rows() const = 0;
  virtual int64_t cols() const = 0;
  // Row n (below rows()) into out[0 ... cols() - 1]; a and b are the calling thread's scratch.
  virtual void decode(int64_t n, float* out, std::vector<float>& a, std::vector<float>& b) const = 0;
};

// Where each float32 sum s of output n goes: `dtype`(s + bias[n]) rounded once (bias of any
// float type, widened; none when undefined), or with `bf16Chain` through detail::epilogueRow's
// bfloat16 chain with the bfloat16 outScale and bias (each applied when defined).
struct PanelFinish {
  at::ScalarType dtype = at::kFloat;
  at::Tensor bias;
  bool bf16Chain = false;
  at::Tensor outScale;
};

// x [M, K] (float32, bfloat16 or float16) times the transpose of the weight, through `finish`:
// [M, N] in finish.dtype. The kernel takes this CPU's widest lanes (AVX-512 or AVX2). Throws
// std::invalid_argument for operands that do not fit and on a CPU without AVX2.
at::Tensor floatPanelGemm(const at::Tensor& x, const WeightRows& weight, const PanelFinish& finish);
// The same for x [..., K] of any leading axes: [..., N].
at::Tensor floatPanelProduct(const at::Tensor& x, const WeightRows& weight, const PanelFinish& finish);

}  // namespace detail
}  // namespace core

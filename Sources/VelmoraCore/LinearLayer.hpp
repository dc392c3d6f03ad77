#pragma once
// Every product with a stored weight goes through `LinearLayer`, so a model is written once
// for float, low-rank and quantised checkpoints. Layers are shared by reference.
#include <ATen/ATen.h>

#include <memory>
#include <optional>

namespace core {

class LinearLayer {
 public:
  virtual ~LinearLayer() = default;
  virtual int64_t outFeatures() const = 0;
  virtual int64_t inFeatures() const = 0;
  // x: [..., inFeatures] -> [..., outFeatures].
  virtual at::Tensor forward(const at::Tensor& x) const = 0;
  at::Tensor operator()(const at::Tensor& x) const { return forward(x); }
};

using LinearPtr = std::shared_ptr<LinearLayer>;

// x times the transpose of weight [out, in], plus bias [out]: one fused add-and-multiply on x
// flattened to two axes when there is a bias. Mixed dtypes compute in their promoted type;
// float16 computes in float32 on the float16 values and rounds back, and so does bfloat16 unless
// nativeBfloat16Products() holds (a 16-bit weight then multiplies in float32 panels where the CPU
// has AVX2: no float32 copy of it is made).
at::Tensor linearForward(const at::Tensor& x, const at::Tensor& weight,
                         const std::optional<at::Tensor>& bias = std::nullopt);

// Whether this CPU multiplies bfloat16 matrices natively (AVX-512 BF16), so that ATen's bfloat16
// product is faster than the float32 one rather than a scalar loop.
bool nativeBfloat16Products();

}  // namespace core

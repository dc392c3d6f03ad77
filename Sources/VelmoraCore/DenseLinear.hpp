#pragma once
#include "VelmoraCore/LinearLayer.hpp"

namespace core {

// A float weight [out, in] and an optional bias [out], both held in the layer's dtype.
class DenseLinear final : public LinearLayer {
 public:
  DenseLinear(const at::Tensor& weight, const std::optional<at::Tensor>& bias, at::ScalarType dtype);
  int64_t outFeatures() const override { return weight_.size(0); }
  int64_t inFeatures() const override { return weight_.size(1); }
  at::Tensor forward(const at::Tensor& x) const override;
  const at::Tensor& weight() const { return weight_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }

 private:
  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
};

}  // namespace core

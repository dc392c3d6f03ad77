#pragma once
#include <string>

#include "VelmoraCore/LinearLayer.hpp"

namespace core {

// y = (x times bᵀ) times aᵀ plus bias, with a [out, rank] and b [rank, in]; the result has x's dtype.
class LowRankLinear final : public LinearLayer {
 public:
  // Throws LoadError unsupported naming `name` when the inner sizes differ.
  LowRankLinear(const at::Tensor& a, const at::Tensor& b, const std::optional<at::Tensor>& bias,
                at::ScalarType dtype, const std::string& name = "low-rank layer");
  int64_t outFeatures() const override { return a_.size(0); }
  int64_t inFeatures() const override { return b_.size(1); }
  int64_t rank() const { return b_.size(0); }
  at::Tensor forward(const at::Tensor& x) const override;
  const at::Tensor& a() const { return a_; }
  const at::Tensor& b() const { return b_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }

 private:
  at::Tensor a_, b_;
  std::optional<at::Tensor> bias_;
};

}  // namespace core

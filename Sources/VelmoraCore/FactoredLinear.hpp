#pragma once
#include <string>

#include "VelmoraCore/LinearLayer.hpp"

namespace core {

// Two stored layers in a row: y = a(b(x)).
class FactoredLinear final : public LinearLayer {
 public:
  // Throws LoadError unsupported naming `name` when b's outputs differ from a's inputs.
  FactoredLinear(LinearPtr b, LinearPtr a, const std::string& name = "factored layer");
  int64_t outFeatures() const override { return a_->outFeatures(); }
  int64_t inFeatures() const override { return b_->inFeatures(); }
  int64_t rank() const { return b_->outFeatures(); }
  at::Tensor forward(const at::Tensor& x) const override { return (*a_)((*b_)(x)); }
  const LinearPtr& b() const { return b_; }
  const LinearPtr& a() const { return a_; }

 private:
  LinearPtr b_, a_;
};

}  // namespace core

#pragma once
#include <string>
#include <vector>

#include "VelmoraCore/LinearLayer.hpp"

namespace core {

// Parts sharing one input, their outputs concatenated along the last axis in order.
class ConcatLinear final : public LinearLayer {
 public:
  // Throws LoadError unsupported naming `name` without parts or with unequal input widths.
  explicit ConcatLinear(std::vector<LinearPtr> parts, const std::string& name = "concatenated layer");
  int64_t outFeatures() const override { return outFeatures_; }
  int64_t inFeatures() const override { return parts_.front()->inFeatures(); }
  at::Tensor forward(const at::Tensor& x) const override;
  const std::vector<LinearPtr>& parts() const { return parts_; }

 private:
  std::vector<LinearPtr> parts_;
  int64_t outFeatures_ = 0;
};

}  // namespace core

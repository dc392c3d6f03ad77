#pragma once
// A linear layer that adds the low-rank updates of named LoRA groups to any wrapped layer,
// all enabled groups fused into one pair of matrix products.
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/LoRAFile.hpp"

namespace core {

class LoRALinear final : public LinearLayer {
 public:
  struct Group {
    std::string tag;
    at::Tensor a;  // [sum of ranks, inFeatures], in dtype
    at::Tensor b;  // [outFeatures, sum of ranks], in dtype, scales applied
    std::optional<at::Tensor> bias;
    bool enabled = true;
  };

  LoRALinear(LinearPtr base, at::ScalarType dtype);

  int64_t outFeatures() const override { return base_->outFeatures(); }
  int64_t inFeatures() const override { return base_->inFeatures(); }
  at::Tensor forward(const at::Tensor& x) const override;

  // Throws LoRALoadError (malformed, with the tag as its path) when a factor does not fit.
  void add(const std::string& tag, const std::vector<LoRAFactor>& factors, const std::string& name);
  void setEnabled(const std::string& tag, bool enabled);
  void remove(const std::string& tag);

  const LinearPtr& base() const { return base_; }
  at::ScalarType dtype() const { return dtype_; }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  void rebuild();

  struct Fused {
    at::Tensor a, b;
    std::optional<at::Tensor> bias;
  };
  LinearPtr base_;
  at::ScalarType dtype_;
  std::vector<Group> groups_;
  std::optional<Fused> active_;
};

}  // namespace core

#pragma once
// The H3 transformer as the model cache holds it.
#include <memory>

#include "velmora/H3/H3Models.hpp"

namespace h3 {
class H3Transformer;
}

namespace velmora {

class H3DiT final : public H3DiTModel {
 public:
  explicit H3DiT(std::shared_ptr<h3::H3Transformer> model) : model(std::move(model)) {}
  void resetForNewRender() override;
  std::shared_ptr<h3::H3Transformer> model;
};

// Builds the transformer of a checkpoint in the given storage, with the low-rank plan if any.
std::shared_ptr<H3DiTModel> loadH3DiT(const std::string& checkpoint, core::Int8Storage storage,
                                      const core::LowRankPlan* plan);

}  // namespace velmora

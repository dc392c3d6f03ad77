/*
 * Loads an H3 transformer behind the shared model type and forwards the per-render reset to it.
 */
#include "velmora/H3/H3DiT.hpp"

#include "H3/H3Transformer.hpp"
#include "velmora/Program/ModelFiles.hpp"

namespace velmora {

void H3DiT::resetForNewRender() { model->resetForNewRender(); }

std::shared_ptr<H3DiTModel> loadH3DiT(const std::string& checkpoint, core::Int8Storage storage,
                                      const core::LowRankPlan* plan) {
  ModelFiles::require(checkpoint);
  // Turns the nullable pointer into an optional copy, so a null plan loads without low-rank
  // changes.
  std::optional<core::LowRankPlan> lowRank;
  if (plan) lowRank = *plan;
  return std::make_shared<H3DiT>(std::make_shared<h3::H3Transformer>(checkpoint, storage, lowRank));
}

}  // namespace velmora

/*
 * Turns the chosen attention mode into the transformer's sparse and INT8 settings, then takes both
 * back when the machine cannot run the kernels.
 */
#include "velmora/H3/H3RenderAttention.hpp"

#include "H3/H3Transformer.hpp"

namespace velmora {

void applyH3Attention(h3::H3Transformer& model, const H3AttentionMode& mode, const std::function<bool()>& available,
                      std::ostream& out) {
  if (mode.attention == "vsa") {
    h3::H3Transformer::SparseAttention s;
    // The option is a percentage and the model takes a ratio: 10 becomes 0.1.
    s.keepRatio = mode.vsaKeep / 100;
    s.startPercent = mode.vsaStart;
    s.endPercent = 1.0;
    s.minTokens = 12288;
    model.sparseAttention = s;
  }
  model.int8Dense = mode.denseAttention == "int8";
  if ((mode.attention == "vsa" || mode.denseAttention == "int8") && !available()) {
    out << "note: INT8/VSA attention kernels are unavailable here; running dense bf16 SDPA" << std::endl;
    model.sparseAttention.reset();
    model.int8Dense = false;
  }
}

}  // namespace velmora

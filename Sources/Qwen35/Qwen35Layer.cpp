/*
 * Builds one decoder layer from the checkpoint and runs it. Loading picks the mixer type by layer
 * index and stores it in a variant; the forward pass visits that variant, so both kinds share the
 * same norms, residual adds and MLP. The hidden state keeps its [T, hidden] shape from end to end,
 * which the two residual adds rely on.
 */
#include "Qwen35/Qwen35Layer.hpp"

#include <type_traits>

#include "Qwen35/OffsetNorm.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace qwen35 {

Qwen35Layer Qwen35Layer::load(const core::Checkpoint& checkpoint, int64_t index,
                              const Qwen35Config& config, core::Int8Storage storage) {
  const std::string p = "layers." + std::to_string(index) + ".";
  Qwen35Layer layer;
  if (Qwen35Config::isFullAttention(index)) {
    layer.mixer = std::make_shared<const GatedAttention>(checkpoint, p + "self_attn", config, storage);
  } else {
    layer.mixer = std::make_shared<const GatedDeltaNet>(checkpoint, p + "linear_attn", config, storage);
  }
  layer.inputNorm = offsetNormWeight(checkpoint, p + "input_layernorm.weight");
  layer.postNorm = offsetNormWeight(checkpoint, p + "post_attention_layernorm.weight");
  layer.gate = checkpoint.linear(p + "mlp.gate_proj", at::kFloat, storage, false);
  layer.up = checkpoint.linear(p + "mlp.up_proj", at::kFloat, storage, false);
  layer.down = checkpoint.linear(p + "mlp.down_proj", at::kFloat, storage, false);
  return layer;
}

at::Tensor Qwen35Layer::forward(const at::Tensor& h, const at::Tensor& cos, const at::Tensor& sin,
                                float eps) const {
  const at::Tensor n = core::rmsNorm(h, inputNorm, eps);
  const at::Tensor mixed = std::visit(
      [&](const auto& m) {
        // The branch has to be decided at compile time: the delta net's forward takes no rotary
        // tables, so a plain if would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(*m)>, GatedAttention>) {
          return m->forward(n, cos, sin);
        } else {
          return m->forward(n);
        }
      },
      mixer);
  const at::Tensor r = h + mixed;
  const at::Tensor m = core::rmsNorm(r, postNorm, eps);
  const at::Tensor g = gate->forward(m);
  // g * sigmoid(g) is SiLU, so the activated gate scales the up projection before down returns to
  // hidden width.
  return r + down->forward(g * at::sigmoid(g) * up->forward(m));
}

}  // namespace qwen35

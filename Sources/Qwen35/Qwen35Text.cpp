/*
 * Loads the hybrid tower and runs a prompt through it layer by layer. The constructor reads the
 * embedding and final norm, counts the layers the checkpoint holds and builds them in index order.
 * The forward pass takes vectors, not ids, so callers go through embed first; it makes one rotary
 * table for the whole prompt and hands it to each layer, though only attention layers use it.
 */
#include "Qwen35/Qwen35Text.hpp"

#include <stdexcept>

#include "Qwen35/OffsetNorm.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace qwen35 {
namespace {

int64_t layersPresent(const core::Checkpoint& checkpoint) {
  return core::numberedStack(checkpoint, "layers",
                             {"input_layernorm.weight", "post_attention_layernorm.weight", "mlp.gate_proj.weight",
                              "mlp.up_proj.weight", "mlp.down_proj.weight"});
}

}  // namespace

Qwen35Text::Qwen35Text(const core::Checkpoint& checkpoint, const Config& config,
                       core::Int8Storage storage, std::optional<int64_t> maxLayers)
    : config_(config),
      embedding_(checkpoint, "embed_tokens"),
      norm_(offsetNormWeight(checkpoint, "norm.weight")) {
  if (maxLayers && *maxLayers < 0) throw std::invalid_argument("maxLayers must not be negative");
  int64_t count = layersPresent(checkpoint);
  if (maxLayers && *maxLayers < count) count = *maxLayers;
  layers_.reserve(count);
  for (int64_t i = 0; i < count; ++i) layers_.push_back(Layer::load(checkpoint, i, config_, storage));
}

at::Tensor Qwen35Text::embed(const std::vector<int64_t>& ids) const { return embedding_.lookup(ids); }

at::Tensor Qwen35Text::forward(const at::Tensor& x, bool finalNorm, Trace* trace) const {
  if (x.dim() != 2) throw std::invalid_argument("Qwen3.5 tower: input must be [T, hidden]");
  const int64_t t = x.size(0);
  at::Tensor h = x.to(at::kFloat);
  // An empty prompt skips the layers, because the delta nets need T >= 1.
  if (t > 0) {
    const auto [cos, sin] =
        core::ropeTable(at::arange(t, at::kFloat), config_.rotaryDim, config_.ropeTheta);
    for (size_t i = 0; i < layers_.size(); ++i) {
      if (core::Cancellation::isCancelled()) break;
      h = layers_[i].forward(h, cos, sin, config_.eps);
      core::eval(h);
      // Stored before the final norm is applied. After a cancel, the layers that did not run get
      // no new entry, so a reused trace still holds their older ones.
      if (trace) trace->layers[static_cast<int64_t>(i)] = h;
    }
  }
  if (finalNorm) h = core::rmsNorm(h, norm_, config_.eps);
  return h;
}

}  // namespace qwen35

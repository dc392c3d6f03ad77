#pragma once
// One decoder layer of the hybrid tower: RMS norm, a token mixer (softmax attention or a gated
// delta net), a residual add, RMS norm and a gated MLP with a second residual add.
#include <ATen/ATen.h>

#include <memory>
#include <variant>

#include "Qwen35/GatedAttention.hpp"
#include "Qwen35/GatedDeltaNet.hpp"
#include "Qwen35/Qwen35Config.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {
class Checkpoint;
}

namespace qwen35 {

using Mixer = std::variant<std::shared_ptr<const GatedAttention>, std::shared_ptr<const GatedDeltaNet>>;

struct Qwen35Layer {
  at::Tensor inputNorm;  // [hidden] float32, one plus the stored weight
  at::Tensor postNorm;
  Mixer mixer;
  core::LinearPtr gate, up, down;

  // Layer `index` of the checkpoint, its kind by Qwen35Config::isFullAttention; throws the
  // checkpoint's errors.
  static Qwen35Layer load(const core::Checkpoint& checkpoint, int64_t index,
                          const Qwen35Config& config, core::Int8Storage storage);

  bool isAttention() const { return mixer.index() == 0; }
  // h [T, hidden] float32; cos, sin [T, rotaryDim / 2] for the attention layers.
  at::Tensor forward(const at::Tensor& h, const at::Tensor& cos, const at::Tensor& sin,
                     float eps) const;
};

}  // namespace qwen35

#pragma once
// The Qwen3.5 language trunk as a prompt encoder: token embeddings through hybrid decoder layers
// (softmax attention every fourth layer, gated delta nets elsewhere), returning hidden states,
// never logits. One pass over the whole prompt; no key/value cache, no generation.
#include <ATen/ATen.h>

#include <map>
#include <optional>
#include <vector>

#include "Qwen35/Qwen35Config.hpp"
#include "Qwen35/Qwen35Layer.hpp"
#include "VelmoraCore/Int8Embedding.hpp"
#include "VelmoraCore/Int8Storage.hpp"

namespace core {
class Checkpoint;
}

namespace qwen35 {

class Qwen35Text {
 public:
  using Config = Qwen35Config;
  using Layer = Qwen35Layer;

  // The hidden state after each layer run, by layer index; later calls overwrite.
  class Trace {
   public:
    std::map<int64_t, at::Tensor> layers;
  };

  // Reads "embed_tokens", "norm.weight" and the layers "layers.<i>." counted while
  // "layers.<i>.input_layernorm.weight" exists, building the first min(count, maxLayers).
  // Throws the checkpoint's errors; no partial tower is made.
  explicit Qwen35Text(const core::Checkpoint& checkpoint, const Config& config = {},
                      core::Int8Storage storage = core::Int8Storage::resident,
                      std::optional<int64_t> maxLayers = std::nullopt);

  // Token ids -> [n, hidden] float32.
  at::Tensor embed(const std::vector<int64_t>& ids) const;
  // x [T, hidden] -> [T, hidden] float32 after every layer built, each evaluated before the next;
  // a set cancel flag stops before the next layer without an error. `finalNorm` applies the
  // final RMS norm to what the layers return.
  at::Tensor forward(const at::Tensor& x, bool finalNorm, Trace* trace = nullptr) const;
  at::Tensor operator()(const at::Tensor& x, bool finalNorm, Trace* trace = nullptr) const {
    return forward(x, finalNorm, trace);
  }

  int64_t layerCount() const { return static_cast<int64_t>(layers_.size()); }
  int64_t hidden() const { return embedding_.hidden(); }
  const Config& config() const { return config_; }
  const core::Int8Embedding& embedding() const { return embedding_; }
  const at::Tensor& norm() const { return norm_; }
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  Config config_;
  core::Int8Embedding embedding_;
  at::Tensor norm_;
  std::vector<Layer> layers_;
};

}  // namespace qwen35

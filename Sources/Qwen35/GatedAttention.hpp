#pragma once
// The softmax-attention mixer of the hybrid tower: causal grouped-query attention whose queries
// and keys are RMS-normalised per head and rotated on their leading channels, and whose output is
// gated by a sigmoid of a second half of the query projection.
#include <ATen/ATen.h>

#include <string>

#include "Qwen35/Qwen35Config.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {
class Checkpoint;
}

namespace qwen35 {

class GatedAttention {
 public:
  struct Weights {
    core::LinearPtr q;  // hidden -> heads * 2 * headDim: per head, headDim queries then headDim gates
    core::LinearPtr k;  // hidden -> kvHeads * headDim
    core::LinearPtr v;  // hidden -> kvHeads * headDim
    core::LinearPtr o;  // heads * headDim -> hidden
    at::Tensor qNorm;   // [headDim] float32, one plus the stored weight
    at::Tensor kNorm;
  };

  // Reads prefix + ".q_proj", ".k_proj", ".v_proj", ".o_proj", ".q_norm.weight", ".k_norm.weight".
  GatedAttention(const core::Checkpoint& checkpoint, const std::string& prefix,
                 const Qwen35Config& config, core::Int8Storage storage);
  // Head counts come from the projection rows; shapes that do not make whole heads of
  // config.headDim throw LoadError unsupported naming `label`.
  GatedAttention(Weights weights, const Qwen35Config& config, const std::string& label = "attention");

  // x [T, hidden] (already normalised); cos, sin [T, rotaryDim / 2] -> [T, hidden].
  at::Tensor forward(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const;

  const Weights& weights() const { return w_; }
  int64_t heads() const { return heads_; }
  int64_t kvHeads() const { return kvHeads_; }

 private:
  Weights w_;
  int64_t heads_ = 0, kvHeads_ = 0, headDim_ = 0, rotaryDim_ = 0;
  float eps_ = 0;
};

}  // namespace qwen35

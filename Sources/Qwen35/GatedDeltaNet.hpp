#pragma once
// The linear-attention token mixer of the hybrid tower: projections to queries, keys, values, an
// output gate, a write strength and a decay; a short causal depthwise convolution over time; and
// the gated delta rule evaluated over the whole prompt in chunks of 64 tokens from an empty
// state. A pure function of its weights: no cache, no state kept between calls. All float32.
#include <ATen/ATen.h>

#include <string>

#include "Qwen35/Qwen35Config.hpp"
#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace core {
class Checkpoint;
}

namespace qwen35 {

class GatedDeltaNet {
 public:
  static constexpr int64_t chunk = 64;

  struct Weights {
    core::LinearPtr inQKV;    // hidden -> 2 * keyHeads * headDim + valueHeads * headDim
    core::LinearPtr inZ;      // hidden -> valueHeads * headDim (output gate)
    core::LinearPtr inB;      // hidden -> valueHeads (write strength before the sigmoid)
    core::LinearPtr inA;      // hidden -> valueHeads (decay input)
    core::LinearPtr outProj;  // valueHeads * headDim -> hidden
    at::Tensor conv;          // [channels, kernel] float32, depthwise over the inQKV channels
    at::Tensor gDecay;        // [valueHeads] float32, -exp(A_log)
    at::Tensor dtBias;        // [valueHeads] float32
    at::Tensor norm;          // [headDim] float32, used without an offset
  };

  // Reads prefix + ".in_proj_qkv", ".in_proj_z", ".in_proj_b", ".in_proj_a", ".out_proj",
  // ".conv1d.weight", ".A_log", ".dt_bias" and ".norm.weight". Throws the checkpoint's errors, and
  // LoadError unsupported when the shapes do not make whole heads of config.linearHeadDim.
  GatedDeltaNet(const core::Checkpoint& checkpoint, const std::string& prefix,
                const Qwen35Config& config, core::Int8Storage storage);
  // Head counts come from the projection rows; `label` names the mixer in shape errors.
  GatedDeltaNet(Weights weights, const Qwen35Config& config, const std::string& label = "delta net");

  // x [T, hidden] with T >= 1 -> [T, hidden].
  at::Tensor forward(const at::Tensor& x) const;
  at::Tensor operator()(const at::Tensor& x) const { return forward(x); }

  // x where x > 20, else log1p(exp(x)).
  static at::Tensor softplus(const at::Tensor& x);
  // query, key [T, H, Dk], value [T, H, Dv], g (log decay) and beta [T, H] -> [T, H, Dv].
  static at::Tensor chunkRule(const at::Tensor& query, const at::Tensor& key,
                              const at::Tensor& value, const at::Tensor& g,
                              const at::Tensor& beta);
  // Inclusive cumulative sum over the last axis of a float32 tensor, added left to right in
  // float32 (ATen's own cumsum adds in double and rounds once).
  static at::Tensor scan(const at::Tensor& x);
  // x divided by its norm over the last axis, the norm floored at 1e-12.
  static at::Tensor l2(const at::Tensor& x);
  // [T, H, D] -> [H, T + pad, D] and [T, H] -> [H, T + pad], zeros appended along time.
  static at::Tensor prep(const at::Tensor& x, int64_t pad);
  static at::Tensor prep2(const at::Tensor& x, int64_t pad);
  // The causal depthwise convolution over time (x [T, C], w [C, kernel]) followed by SiLU.
  static at::Tensor causalConvSilu(const at::Tensor& x, const at::Tensor& w);

  const Weights& weights() const { return w_; }
  int64_t keyHeads() const { return keyHeads_; }
  int64_t valueHeads() const { return valueHeads_; }
  int64_t headDim() const { return headDim_; }
  int64_t kernel() const { return w_.conv.size(1); }
  float eps() const { return eps_; }

 private:
  Weights w_;
  int64_t keyHeads_ = 0, valueHeads_ = 0, headDim_ = 0;
  float eps_ = 0;
};

}  // namespace qwen35

/*
 * Runs causal attention in which several query heads may share one key and value head, then gates
 * the merged heads before the output projection. The checkpoint constructor only gathers weights
 * and hands them to the other one, which derives the head counts and checks the shapes that
 * forward relies on for its views. forward keeps no state between calls, so it needs the whole
 * sequence each time.
 */
#include "Qwen35/GatedAttention.hpp"

#include <cmath>
#include <stdexcept>

#include "Qwen35/OffsetNorm.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace qwen35 {
namespace {

using core::LoadError;

std::string str(int64_t v) { return std::to_string(v); }

// Returns rows / width, so 4096 rows at width 512 make 8 heads. The width test comes first to keep
// the remainder from dividing by zero, and zero rows are refused, so a returned count is at least
// 1.
int64_t wholeHeads(const core::LinearPtr& layer, int64_t width, const std::string& label,
                   const char* what) {
  const int64_t rows = layer->outFeatures();
  if (width <= 0 || rows == 0 || rows % width != 0) {
    throw LoadError::unsupported(label + ": " + what + " has " + str(rows) +
                                 " rows, not a whole number of heads of " + str(width));
  }
  return rows / width;
}

GatedAttention::Weights loadAttention(const core::Checkpoint& ck, const std::string& p, core::Int8Storage storage) {
  GatedAttention::Weights w;
  w.q = ck.linear(p + ".q_proj", at::kFloat, storage, false);
  w.k = ck.linear(p + ".k_proj", at::kFloat, storage, false);
  w.v = ck.linear(p + ".v_proj", at::kFloat, storage, false);
  w.o = ck.linear(p + ".o_proj", at::kFloat, storage, false);
  w.qNorm = offsetNormWeight(ck, p + ".q_norm.weight");
  w.kNorm = offsetNormWeight(ck, p + ".k_norm.weight");
  return w;
}

}  // namespace

GatedAttention::GatedAttention(const core::Checkpoint& checkpoint, const std::string& prefix,
                               const Qwen35Config& config, core::Int8Storage storage)
    : GatedAttention(loadAttention(checkpoint, prefix, storage), config, checkpoint.prefix() + prefix) {}

GatedAttention::GatedAttention(Weights weights, const Qwen35Config& config, const std::string& label)
    : w_(std::move(weights)), headDim_(config.headDim), rotaryDim_(config.rotaryDim), eps_(config.eps) {
  if (!w_.q || !w_.k || !w_.v || !w_.o) throw std::invalid_argument(label + ": projections are missing");
  // The width must be even because cos and sin carry one value per pair of rotated channels.
  if (rotaryDim_ <= 0 || rotaryDim_ > headDim_ || rotaryDim_ % 2 != 0) {
    throw std::invalid_argument(label + ": rotary width " + str(rotaryDim_) + " for heads of " +
                                str(headDim_));
  }
  // Each query head takes 2 * headDim rows, as its gate values sit beside its queries.
  heads_ = wholeHeads(w_.q, 2 * headDim_, label, "q_proj");
  kvHeads_ = wholeHeads(w_.k, headDim_, label, "k_proj");
  // kvHeads_ is already at least 1 here, so the remainder is defined.
  if (wholeHeads(w_.v, headDim_, label, "v_proj") != kvHeads_ || heads_ % kvHeads_ != 0) {
    throw LoadError::unsupported(label + ": " + str(heads_) + " query heads cannot share " +
                                 str(kvHeads_) + " key heads and " + str(w_.v->outFeatures() / headDim_) +
                                 " value heads");
  }
  if (w_.o->inFeatures() != heads_ * headDim_) {
    throw LoadError::unsupported(label + ": o_proj takes " + str(w_.o->inFeatures()) +
                                 " inputs, expected " + str(heads_ * headDim_));
  }
  if (w_.qNorm.numel() != headDim_ || w_.kNorm.numel() != headDim_) {
    throw LoadError::unsupported(label + ": q_norm and k_norm must have " + str(headDim_) + " values");
  }
}

at::Tensor GatedAttention::forward(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const {
  const int64_t t = x.size(0), d = headDim_;
  const at::Tensor qg = w_.q->forward(x).to(at::kFloat).view({t, heads_, 2 * d});
  // Flattened in the same head order as merged below, so each gate value meets its own output
  // channel.
  const at::Tensor gate = qg.narrow(-1, d, d).reshape({t, heads_ * d});
  // The middle axis of 1 broadcasts over heads, letting the same angles serve queries and keys
  // despite their different head counts.
  const at::Tensor c = cos.view({t, 1, -1}), s = sin.view({t, 1, -1});
  // Normalisation comes before rotation; the values further down get neither.
  const at::Tensor query =
      core::ropeRotateHalf(core::rmsNorm(qg.narrow(-1, 0, d), w_.qNorm, eps_), c, s, rotaryDim_);
  const at::Tensor key = core::ropeRotateHalf(
      core::rmsNorm(w_.k->forward(x).to(at::kFloat).view({t, kvHeads_, d}), w_.kNorm, eps_), c, s,
      rotaryDim_);
  const at::Tensor value = w_.v->forward(x).to(at::kFloat).view({t, kvHeads_, d});
  // [T, heads, d] becomes [1, heads, T, d].
  const auto headsFirst = [](const at::Tensor& y) { return y.permute({1, 0, 2}).unsqueeze(0); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Keys and values go in with kvHeads_ heads, not repeated: with 8 query heads and 2 key heads,
  // each key head serves 4.
  const at::Tensor a = core::scaledDotProductAttention(headsFirst(query), headsFirst(key),
                                                       headsFirst(value), scale,
                                                       {core::AttentionMask::causal, {}});
  const at::Tensor merged = a.squeeze(0).permute({1, 0, 2}).reshape({t, heads_ * d});
  return w_.o->forward(merged * at::sigmoid(gate));
}

}  // namespace qwen35

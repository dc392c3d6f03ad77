/*
 * Loads the denoiser's weights and computes a velocity for one latent at one sigma. The
 * constructor takes the width, head count and depth from the checkpoint and checks widths against
 * each other, so that the reshapes in the forward pass fit. A call projects text and latent pixels
 * to a common width, joins them as one sequence with the text first, and runs the layers with a
 * shared conditioning vector and rotary table. Just the image tokens reach the output layer. The
 * text-first order is relied on by the rotary table and by the final slice.
 */
#include "Ideogram4/Ideogram4Transformer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace ideogram4 {
namespace {

// One more than the highest index under "layers.<i>.", at most `limit`; `limit` when none.
int64_t storedLayers(const core::Checkpoint& ckpt, int64_t limit) {
  const int64_t count = core::numberedStack(
      ckpt, "layers",
      {"adaln_modulation.weight", "attention.qkv.weight", "attention.o.weight", "feed_forward.w1.weight",
       "feed_forward.w2.weight", "feed_forward.w3.weight", "attention.norm_q.weight", "attention.norm_k.weight",
       "attention_norm1.weight", "attention_norm2.weight", "ffn_norm1.weight", "ffn_norm2.weight"});
  // With no numbered layers the limit is returned, not 0, so the constructor goes on to layer 0
  // and reports its missing tensor rather than building a model without layers.
  return count == 0 ? limit : std::min(count, limit);
}

using core::requireWidth;

}  // namespace

Ideogram4Transformer::Ideogram4Transformer(const core::Checkpoint& ckpt, Config config,
                                           core::Int8Storage storage, at::ScalarType dtype)
    : config_(std::move(config)), dtype_(dtype) {
  auto linear = [&](const std::string& name) { return ckpt.linear(name, dtype_, storage, false); };
  auto tensor = [&](const std::string& name, at::ScalarType type) {
    return ckpt.tensor(name).to(type).contiguous();
  };
  inputProj_ = linear("input_proj");
  // The width comes from the stored projection, and config_.heads is replaced to match: 4608 over
  // a head width of 256 gives 18. The config parameter has been moved from, so the body reads
  // config_.
  dim_ = inputProj_->outFeatures();
  if (dim_ % config_.headDim != 0) {
    throw core::LoadError::unsupported(ckpt.prefix() + "input_proj: width " + std::to_string(dim_) +
                                       " is not a multiple of the head width " +
                                       std::to_string(config_.headDim));
  }
  requireWidth(ckpt, "input_proj", inputProj_->inFeatures(), config_.inChannels, "input features");
  config_.heads = dim_ / config_.headDim;
  llmCondNorm_ = tensor("llm_cond_norm.weight", dtype_);
  llmCondProj_ = linear("llm_cond_proj");
  requireWidth(ckpt, "llm_cond_proj", llmCondProj_->outFeatures(), dim_, "outputs");
  tMlpIn_ = linear("t_embedding.mlp_in");
  // timestepEmbedding() is called with dim_, so its output feeds this layer directly.
  requireWidth(ckpt, "t_embedding.mlp_in", tMlpIn_->inFeatures(), dim_, "input features");
  tMlpOut_ = linear("t_embedding.mlp_out");
  adalnProj_ = linear("adaln_proj");
  imageIndicator_ = tensor("embed_image_indicator.weight", dtype_);
  // Row 0 marks text tokens and row 1 image tokens, hence the need for two rows.
  if (imageIndicator_.dim() != 2 || imageIndicator_.size(0) < 2 || imageIndicator_.size(1) != dim_) {
    throw core::LoadError::unsupported(ckpt.prefix() + "embed_image_indicator.weight: shape " +
                                       core::shapeText(imageIndicator_) + ", expected [2, " +
                                       std::to_string(dim_) + "]");
  }
  const int64_t count = storedLayers(ckpt, config_.layers);
  for (int64_t i = 0; i < count; ++i) {
    const std::string p = "layers." + std::to_string(i);
    Layer l;
    l.adaln = linear(p + ".adaln_modulation");
    // block() cuts this output into four parts of dim_ each: scale and gate for attention, then
    // scale and gate for the feed-forward.
    requireWidth(ckpt, p + ".adaln_modulation", l.adaln->outFeatures(), 4 * dim_, "outputs");
    l.qkv = linear(p + ".attention.qkv");
    requireWidth(ckpt, p + ".attention.qkv", l.qkv->outFeatures(), 3 * dim_, "outputs");
    l.o = linear(p + ".attention.o");
    l.w1 = linear(p + ".feed_forward.w1");
    l.w2 = linear(p + ".feed_forward.w2");
    l.w3 = linear(p + ".feed_forward.w3");
    // The query and key norms stay in float32 because qkNormRope() normalizes in float32 whatever
    // the compute dtype is.
    l.normQ = tensor(p + ".attention.norm_q.weight", at::kFloat);
    requireWidth(ckpt, p + ".attention.norm_q.weight", l.normQ.numel(), config_.headDim, "values");
    l.normK = tensor(p + ".attention.norm_k.weight", at::kFloat);
    requireWidth(ckpt, p + ".attention.norm_k.weight", l.normK.numel(), config_.headDim, "values");
    l.attentionNorm1 = tensor(p + ".attention_norm1.weight", dtype_);
    l.attentionNorm2 = tensor(p + ".attention_norm2.weight", dtype_);
    l.ffnNorm1 = tensor(p + ".ffn_norm1.weight", dtype_);
    l.ffnNorm2 = tensor(p + ".ffn_norm2.weight", dtype_);
    layers_.push_back(std::move(l));
  }
  // Keeps config_.layers in step with layers_, even when the checkpoint holds fewer layers than
  // requested.
  config_.layers = count;
  finalAdaln_ = linear("final_layer.adaln_modulation");
  finalLinear_ = linear("final_layer.linear");
  requireWidth(ckpt, "final_layer.linear", finalLinear_->outFeatures(), config_.inChannels, "outputs");
}

at::Tensor Ideogram4Transformer::patchify(const at::Tensor& x) {
  const int64_t h = x.size(1), w = x.size(2);
  // The split is [32, 4, h, w], so channel 6 (ch 1, p 2) becomes feature 65. Tokens run row by
  // row, the order ropeTable() assumes for the grid.
  return x.reshape({32, 4, h, w}).permute({2, 3, 1, 0}).reshape({h * w, 128});
}

at::Tensor Ideogram4Transformer::unpatchify(const at::Tensor& tokens, int64_t h, int64_t w) {
  return tokens.reshape({h, w, 4, 32}).permute({3, 2, 0, 1}).reshape({128, h, w});
}

std::vector<int64_t> Ideogram4Transformer::frequencyAxes(const Config& config) {
  // Axes 1 and 2 are woven into the low indices and the rest stays on axis 0. With the default
  // config, indices 1, 4, ..., 58 go to axis 1 and 2, 5, ..., 59 to axis 2, leaving 88 of 128 for
  // axis 0. The first section length is not read.
  const int64_t k = config.headDim / 2;
  std::vector<int64_t> axes(static_cast<size_t>(k), 0);
  for (int64_t i = 1; i < std::min(k, 3 * config.mropeSections[1]); i += 3) axes[i] = 1;
  for (int64_t i = 2; i < std::min(k, 3 * config.mropeSections[2]); i += 3) axes[i] = 2;
  return axes;
}

std::pair<at::Tensor, at::Tensor> Ideogram4Transformer::ropeTable(const Config& config, int64_t n,
                                                                  int64_t gh, int64_t gw) {
  const int64_t count = n + gh * gw;
  const int64_t half = config.headDim / 2;
  const auto axes = frequencyAxes(config);
  std::vector<float> inv(static_cast<size_t>(half));
  for (int64_t k = 0; k < half; ++k) {
    inv[k] = 1.0f / std::pow(config.ropeTheta, static_cast<float>(2 * k) / static_cast<float>(config.headDim));
  }
  at::Tensor angle = at::empty({count, config.headDim}, at::kFloat);
  float* a = angle.data_ptr<float>();
  for (int64_t t = 0; t < count; ++t) {
    float position[3];
    if (t < n) {
      // A text token has the same position on all three axes, so it rotates as in a
      // one-dimensional embedding.
      position[0] = position[1] = position[2] = static_cast<float>(t);
    } else {
      // With n = 10 and gw = 4, token 17 is row 1, column 3, at positions 65536, 65537 and 65539.
      // The offset keeps image positions clear of the text's for prompts of up to 65536 tokens.
      const int64_t r = (t - n) / gw, c = (t - n) % gw;
      position[0] = static_cast<float>(imagePositionOffset);
      position[1] = static_cast<float>(imagePositionOffset + r);
      position[2] = static_cast<float>(imagePositionOffset + c);
    }
    float* row = a + t * config.headDim;
    // Each angle is written to both halves of the row, since the rotate-half form pairs element k
    // with k + half.
    for (int64_t k = 0; k < half; ++k) row[k] = row[k + half] = position[axes[k]] * inv[k];
  }
  return {at::cos(angle), at::sin(angle)};
}

at::Tensor Ideogram4Transformer::timestepEmbedding(float sigma, int64_t dim) {
  const float t = 1.0f - sigma;
  const int64_t half = dim / 2;
  // Dividing by half - 1 makes the frequencies run from 1 to 1/10000 with both ends included; dim
  // must be at least 4 to avoid a zero divisor.
  const float factor = static_cast<float>(-9.210340371976184 / static_cast<double>(half - 1));
  const at::Tensor freqs = at::exp(at::arange(half, at::kFloat) * factor);
  const at::Tensor args = freqs.unsqueeze(0) * (10000.0f * t);
  return at::cat({at::sin(args), at::cos(args)}, 1);
}

at::Tensor Ideogram4Transformer::conditioning(float sigma) const {
  const at::Tensor emb = timestepEmbedding(sigma, dim_).to(dtype_);
  // The closing silu belongs to the shared vector, so block() passes c straight to its modulation
  // layer.
  return at::silu((*adalnProj_)((*tMlpOut_)(at::silu((*tMlpIn_)(emb)))));
}

namespace {

// RMS norm and rotary embedding in float32, back in the compute dtype.
at::Tensor qkNormRope(const at::Tensor& y, const at::Tensor& weight, const at::Tensor& cos,
                      const at::Tensor& sin, float eps) {
  const at::Tensor n = core::rmsNorm(y.to(at::kFloat), weight, eps);
  // The added axis broadcasts one table row per token over all of its heads.
  return core::ropeRotateHalf(n, cos.unsqueeze(1), sin.unsqueeze(1)).to(y.scalar_type());
}

}  // namespace

at::Tensor Ideogram4Transformer::block(const Config& config, const Layer& l, const at::Tensor& x,
                                       const at::Tensor& c, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t n = x.size(0), d = x.size(1);
  const at::Tensor m = (*l.adaln)(c);
  // Adding 1 makes a zero modulation leave the scale neutral, while tanh keeps gates within -1 to
  // 1. A gate of 0 drops its branch and passes the input through.
  const at::Tensor scaleMsa = m.narrow(1, 0, d) + 1;
  const at::Tensor gateMsa = at::tanh(m.narrow(1, d, d));
  const at::Tensor scaleMlp = m.narrow(1, 2 * d, d) + 1;
  const at::Tensor gateMlp = at::tanh(m.narrow(1, 3 * d, d));

  // Splits into [n, 3, heads, headDim], which needs heads * headDim to equal d. Query and key are
  // then normalized and rotated; the value is used as it is.
  const at::Tensor qkv = (*l.qkv)(core::rmsNorm(x, l.attentionNorm1, config.eps) * scaleMsa)
                             .reshape({n, 3, config.heads, config.headDim});
  const at::Tensor q = qkNormRope(qkv.select(1, 0), l.normQ, cos, sin, config.eps);
  const at::Tensor k = qkNormRope(qkv.select(1, 1), l.normK, cos, sin, config.eps);
  const at::Tensor v = qkv.select(1, 2);
  // The bfloat16 values attend in float32, which holds their products exactly: the float32
  // attention kernel is the fast one here.
  auto heads = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0).to(at::kFloat); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(config.headDim));
  const at::Tensor attention = core::scaledDotProductAttention(heads(q), heads(k), heads(v), scale)
                                   .squeeze(0)
                                   .transpose(0, 1)
                                   .reshape({n, d})
                                   .to(x.scalar_type());
  // The branch is normalized again after its projection and before the gate, so the gate acts on
  // an output of controlled size.
  at::Tensor out = x + gateMsa * core::rmsNorm((*l.o)(attention), l.attentionNorm2, config.eps);
  const at::Tensor f = core::rmsNorm(out, l.ffnNorm1, config.eps) * scaleMlp;
  // A gated feed-forward: silu of w1 multiplies w3 elementwise, and w2 projects the product back.
  const at::Tensor g = (*l.w2)(at::silu((*l.w1)(f)) * (*l.w3)(f));
  return out + gateMlp * core::rmsNorm(g, l.ffnNorm2, config.eps);
}

at::Tensor Ideogram4Transformer::operator()(const at::Tensor& x, float sigma,
                                            const at::Tensor& context, Trace* trace) const {
  const int64_t h = x.size(1), w = x.size(2), n = context.size(0);
  const at::Tensor c = conditioning(sigma);
  const at::Tensor img = (*inputProj_)(patchify(x.to(dtype_))) + imageIndicator_[1];
  const at::Tensor txt =
      (*llmCondProj_)(core::rmsNorm(context.to(dtype_), llmCondNorm_, 1e-6f)) + imageIndicator_[0];
  at::Tensor seq = at::cat({txt, img}, 0);
  const auto [cos, sin] = ropeTable(config_, n, h, w);
  if (trace) trace->input = seq;
  for (int64_t i = 0; i < layerCount(); ++i) {
    // Leaving early still yields a velocity of the right shape, but from unfinished layers, so a
    // caller must check for the cancel before using it.
    if (core::Cancellation::isCancelled()) break;
    seq = block(config_, layers_[i], seq, c, cos, sin);
    if (trace && trace->keep.count(i)) trace->layers[i] = seq;
    core::eval(seq);
  }
  const at::Tensor scale = (*finalAdaln_)(at::silu(c)) + 1;
  // Drops the n text tokens and normalizes without learned weights; the only modulation here is
  // the scale from c.
  const at::Tensor image = core::layerNorm(seq.narrow(0, n, h * w), {}, {}, 1e-6f) * scale;
  // The sign flip turns the network's output into the velocity that callers expect.
  return -unpatchify((*finalLinear_)(image), h, w);
}

std::optional<int64_t> Ideogram4Transformer::textWidth(const std::string& checkpointPath) {
  return core::Checkpoint::storedLength(checkpointPath, "llm_cond_norm.weight");
}

}  // namespace ideogram4

/*
 * Predicts the model output for a noisy latent, given text and reference images. The work is split
 * in two: prefix runs the text and references through the blocks once and stores each block's keys
 * and values, and operator() runs the image tokens at each sigma, attending to the stored ones as
 * well as their own. Both share the same block steps: modulated norm, attention, gated residual,
 * then a gated feed-forward step. In bfloat16 the element-wise steps try the row functions first
 * and fall back to float32 array operations. The constructor derives the sizes from the checkpoint
 * and rejects weights that do not fit together.
 */
#include "QwenImage/QwenImageTransformer.hpp"

#include <algorithm>
#include <cmath>

#include "QwenImage/QwenImageRows.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace qwenimage {
namespace {

constexpr const char* kBlockPrefix = "transformer_blocks.";

// The message is an ordinary argument, so it is built even when the check passes; acceptable while
// loading, too costly for the sampling loop.
void require(bool ok, const core::Checkpoint& ckpt, const std::string& key, const std::string& what) {
  if (!ok) throw core::LoadError::unsupported(ckpt.prefix() + key + ": " + what);
}

std::string widthText(int64_t got, int64_t want) {
  return std::to_string(got) + ", expected " + std::to_string(want);
}

// The tanh approximation of GELU. Callers pass float32, since the cube loses much precision in
// bfloat16.
at::Tensor geluTanh(const at::Tensor& x) {
  return 0.5 * x * (1.0 + at::tanh(0.7978846 * (x + 0.044715 * x * x * x)));
}

// Scaled-dot-product attention of [heads, N, D] queries against [heads, M, D] keys and values,
// written straight into the [N, heads * D] rows the output projection reads.
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                  const core::AttentionOptions& options) {
  const int64_t heads = q.size(0), n = q.size(1), d = q.size(2);
  at::Tensor rows = at::empty({n, heads * d}, q.options());
  // A view of rows shaped [1, heads, n, d]. Writing through it puts head h of token i at columns h
  // * d onward of row i, so no transpose and copy is needed afterwards.
  at::Tensor out = rows.view({n, heads, d}).transpose(0, 1).unsqueeze(0);
  core::scaledDotProductAttentionInto(out, q.unsqueeze(0), k.unsqueeze(0), v.unsqueeze(0), scale, options);
  return rows;
}

// The first call under a key stores the rows and later calls append below them, so repeated
// sampling steps stack along dimension 0. Without a trace it does nothing.
void appendState(QwenImageTransformer::Trace* trace, const std::string& key, const at::Tensor& rows) {
  if (!trace) return;
  auto it = trace->states.find(key);
  if (it == trace->states.end()) {
    trace->states.emplace(key, rows);
  } else {
    it->second = at::cat({it->second, rows}, 0);
  }
}

std::string blockKey(int64_t b) {
  char text[32];
  // Two padded digits keep the names in block order when sorted, as in block03_out before
  // block12_out.
  std::snprintf(text, sizeof text, "block%02lld_out", static_cast<long long>(b));
  return text;
}

}  // namespace

QwenImageTransformer::QwenImageTransformer(const core::Checkpoint& ckpt, Config config,
                                           core::Int8Storage storage, at::ScalarType dtype)
    : config_(std::move(config)), dtype_(dtype) {
  auto linear = [&](const std::string& name) { return ckpt.linear(name, dtype_, storage, false); };
  auto vector = [&](const std::string& name) {
    return ckpt.tensor(name).to(at::kFloat).reshape({-1}).contiguous();
  };
  int64_t axesSum = 0;
  // Each rotary axis takes a share of the head's width, so the shares must fill it exactly.
  for (int64_t a : config_.axes) axesSum += a;
  if (axesSum != config_.headDim) {
    throw core::LoadError::unsupported("the rotary axes sum to " + widthText(axesSum, config_.headDim));
  }
  // The stored weight is an offset from one: a stored 0 scales by 1.
  textNorm_ = vector("txt_in.text_norm.weight") + 1.0;
  txtIn_ = linear("txt_in.in_layer");
  require(txtIn_->inFeatures() == textNorm_.size(0), ckpt, "txt_in.in_layer",
          "input width " + widthText(txtIn_->inFeatures(), textNorm_.size(0)));
  txtOut_ = linear("txt_in.out_layer");
  imgIn_ = linear("img_in");
  const int64_t dim = imgIn_->outFeatures();
  require(dim % config_.headDim == 0, ckpt, "img_in",
          "width " + std::to_string(dim) + " is not a multiple of the head width " +
              std::to_string(config_.headDim));
  require(imgIn_->inFeatures() == config_.channels, ckpt, "img_in",
          "input channels " + widthText(imgIn_->inFeatures(), config_.channels));
  // The head count is derived, not configured: a width of 4096 with heads of 128 gives 32. This
  // must follow the divisibility check and come before qkv reshapes with it.
  config_.heads = dim / config_.headDim;
  require(txtOut_->outFeatures() == dim, ckpt, "txt_in.out_layer", "width " + widthText(txtOut_->outFeatures(), dim));
  t1_ = linear("time_text_embed.timestep_embedder.linear_1");
  require(t1_->inFeatures() == 256, ckpt, "time_text_embed.timestep_embedder.linear_1",
          "input width " + widthText(t1_->inFeatures(), 256));
  t2_ = linear("time_text_embed.timestep_embedder.linear_2");
  require(t2_->outFeatures() == dim, ckpt, "time_text_embed.timestep_embedder.linear_2",
          "width " + widthText(t2_->outFeatures(), dim));
  modulation_ = linear("modulation.1");
  // Four vectors of the model width come out of this layer, two scales and two gates, and
  // modulationRows splits them again.
  require(modulation_->outFeatures() == 4 * dim, ckpt, "modulation.1",
          "width " + widthText(modulation_->outFeatures(), 4 * dim));

  // The number of blocks comes from the checkpoint, replacing whatever the passed config held.
  config_.layers = core::numberedStack(ckpt, "transformer_blocks",
                                      {"attn.to_q.weight", "attn.to_k.weight", "attn.to_v.weight",
                                       "attn.to_out.0.weight", "img_mlp.gate_up.weight", "img_mlp.out.weight",
                                       "attn.norm_q.weight", "attn.norm_k.weight"});
  for (int64_t i = 0; i < config_.layers; ++i) {
    const std::string p = kBlockPrefix + std::to_string(i) + ".";
    Block b;
    b.q = linear(p + "attn.to_q");
    require(b.q->outFeatures() == dim, ckpt, p + "attn.to_q", "width " + widthText(b.q->outFeatures(), dim));
    b.k = linear(p + "attn.to_k");
    require(b.k->outFeatures() == dim, ckpt, p + "attn.to_k", "width " + widthText(b.k->outFeatures(), dim));
    b.v = linear(p + "attn.to_v");
    require(b.v->outFeatures() == dim, ckpt, p + "attn.to_v", "width " + widthText(b.v->outFeatures(), dim));
    b.out = linear(p + "attn.to_out.0");
    b.gateUp = linear(p + "img_mlp.gate_up");
    require(b.gateUp->outFeatures() % 2 == 0, ckpt, p + "img_mlp.gate_up",
            "odd width " + std::to_string(b.gateUp->outFeatures()));
    // The layer makes the gate and value halves side by side, so the hidden width is half its
    // output. mlp reads this one config value for all blocks, which therefore need equal widths.
    config_.mlpHidden = b.gateUp->outFeatures() / 2;
    b.down = linear(p + "img_mlp.out");
    require(b.down->inFeatures() == config_.mlpHidden, ckpt, p + "img_mlp.out",
            "input width " + widthText(b.down->inFeatures(), config_.mlpHidden));
    b.qNorm = vector(p + "attn.norm_q.weight");
    require(b.qNorm.size(0) == config_.headDim, ckpt, p + "attn.norm_q.weight",
            "head width " + widthText(b.qNorm.size(0), config_.headDim));
    b.kNorm = vector(p + "attn.norm_k.weight");
    require(b.kNorm.size(0) == config_.headDim, ckpt, p + "attn.norm_k.weight",
            "head width " + widthText(b.kNorm.size(0), config_.headDim));
    blocks_.push_back(std::move(b));
  }
  normOut_ = linear("norm_out.linear");
  projOut_ = linear("proj_out");
  require(projOut_->outFeatures() == config_.channels, ckpt, "proj_out",
          "output channels " + widthText(projOut_->outFeatures(), config_.channels));
}

at::Tensor QwenImageTransformer::timestepEmbedding(float sigma) const {
  const at::Tensor e = timestepFeatures(sigma).to(dtype_);
  return (*t2_)(at::silu((*t1_)(e)));
}

// The layers are shared by all blocks, so one call per sigma serves the whole stack. The tanh
// keeps the second and fourth parts, the gates, between -1 and 1; the scales are left unbounded.
QwenImageTransformer::Modulation QwenImageTransformer::modulationRows(const at::Tensor& temb) const {
  const at::Tensor m = (*modulation_)(at::silu(temb));
  const auto parts = m.chunk(4, 1);
  return {parts[0], at::tanh(parts[1]), parts[2], at::tanh(parts[3])};
}

at::Tensor QwenImageTransformer::modulatedNorm(const at::Tensor& x, const at::Tensor& scale) const {
  // The scale is an offset from one, so a scale of 0 leaves the normalised value as it is. The sum
  // is made in float32 because bfloat16 would drop small scales next to 1.
  const at::Tensor factor = 1.0 + scale.to(at::kFloat);
  if (dtype_ == at::kBFloat16) {
    if (std::optional<at::Tensor> rows = rows::modulatedNorm(x, factor, config_.eps)) return *rows;
  }
  return (core::layerNorm(x.to(at::kFloat), {}, {}, config_.eps) * factor).to(dtype_);
}

at::Tensor QwenImageTransformer::gatedResidual(const at::Tensor& x, const at::Tensor& y,
                                               const at::Tensor& gate) const {
  if (dtype_ == at::kBFloat16) {
    if (std::optional<at::Tensor> rows = rows::gatedResidual(x, y, gate)) return *rows;
  }
  // Sums in float32 and rounds once; a gate of 0 returns x unchanged.
  return (x.to(at::kFloat) + y.to(at::kFloat) * gate.to(at::kFloat)).to(dtype_);
}

at::Tensor QwenImageTransformer::mlp(const Block& block, const at::Tensor& x) const {
  const at::Tensor gateUp = (*block.gateUp)(x);
  if (dtype_ == at::kBFloat16) {
    if (std::optional<at::Tensor> act = rows::siluGate(gateUp)) return (*block.down)(*act);
  }
  const at::Tensor h = gateUp.to(at::kFloat);
  const int64_t n = config_.mlpHidden;
  // The first half of the columns goes through silu and multiplies the second half; the order must
  // match rows::siluGate.
  return (*block.down)((at::silu(h.narrow(-1, 0, n)) * h.narrow(-1, n, n)).to(dtype_));
}

at::Tensor QwenImageTransformer::normRope(const at::Tensor& x, const at::Tensor& weight,
                                          const at::Tensor& cos, const at::Tensor& sin) const {
  if (dtype_ == at::kBFloat16) {
    if (std::optional<at::Tensor> rows = rows::normRope(x, weight, cos, sin, config_.eps)) return *rows;
  }
  const at::Tensor n = core::rmsNorm(x.to(at::kFloat), weight, config_.eps);
  // The tables are [tokens, d / 2]; the added middle dimension lets them broadcast over the heads.
  return core::ropeInterleaved(n, cos.unsqueeze(1), sin.unsqueeze(1)).to(dtype_);
}

// Only queries and keys are normalised and rotated, since position matters only to the attention
// scores; values are just split into heads.
std::array<at::Tensor, 3> QwenImageTransformer::qkv(const Block& block, const at::Tensor& x,
                                                    const at::Tensor& cos, const at::Tensor& sin) const {
  const int64_t n = x.size(0);
  auto heads = [&](const at::Tensor& t) { return t.reshape({n, config_.heads, config_.headDim}); };
  const at::Tensor q = normRope(heads((*block.q)(x)), block.qNorm, cos, sin);
  const at::Tensor k = normRope(heads((*block.k)(x)), block.kNorm, cos, sin);
  const at::Tensor v = heads((*block.v)(x));
  // Head-major views: the attention reads them through their strides, and the image pass's
  // concatenation with the prefix makes the one copy of its keys and values.
  return {q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)};
}

at::Tensor QwenImageTransformer::textTokens(const at::Tensor& context) const {
  // Rounds to the working type before widening, so the norm starts from the precision the rest of
  // the model uses, even for a float32 context.
  const at::Tensor c = context.to(dtype_).to(at::kFloat);
  const at::Tensor n = core::rmsNorm(c, textNorm_, config_.eps).to(dtype_);
  return (*txtOut_)(geluTanh((*txtIn_)(n).to(at::kFloat)).to(dtype_));
}

at::Tensor QwenImageTransformer::imageTokens(const at::Tensor& latent) const {
  const int64_t c = latent.size(0);
  // [C, H, W] becomes [H * W, C], one token per latent pixel in row order: pixel (y, x) is token y
  // * W + x. operator() relies on this order to rebuild the image.
  return (*imgIn_)(latent.to(dtype_).reshape({c, -1}).transpose(0, 1).contiguous());
}

at::Tensor QwenImageTransformer::finishBlock(const Block& block, const at::Tensor& h,
                                             const at::Tensor& attended, const Modulation& mod) const {
  // The second norm and the feed-forward step read r, the result after attention, not h, so the
  // two residuals must run in this order.
  const at::Tensor r = gatedResidual(h, (*block.out)(attended), mod.gate1);
  return gatedResidual(r, mlp(block, modulatedNorm(r, mod.scale2)), mod.gate2);
}

QwenImageTransformer::Prefix QwenImageTransformer::prefix(const at::Tensor& context,
                                                          const std::vector<at::Tensor>& references,
                                                          const std::vector<int64_t>& slots,
                                                          std::pair<int64_t, int64_t> target,
                                                          Trace* trace) const {
  std::vector<std::pair<int64_t, int64_t>> grids;
  // References are [C, H, W], so sizes 1 and 2 are the grid's height and width.
  for (const auto& r : references) grids.emplace_back(r.size(1), r.size(2));
  const Layout lay = layout(context.size(0), grids, slots, target);
  const at::Tensor text = textTokens(context);
  std::vector<at::Tensor> pieces;
  for (const auto& piece : lay.pieces) {
    // For text, begin and end are a row range of the context; for an image, begin is the index of
    // the reference.
    pieces.push_back(piece.text ? text.narrow(0, piece.begin, piece.end - piece.begin)
                                : imageTokens(references[static_cast<size_t>(piece.begin)]));
  }
  at::Tensor h = at::cat(pieces, 0);
  const auto P = static_cast<int64_t>(lay.positions.size());
  if (trace) trace->states["block00_in"] = h;

  core::AttentionOptions mask;
  if (references.empty()) {
    mask.kind = core::AttentionMask::causal;
  } else {
    const at::Tensor limits =
        at::from_blob(const_cast<int32_t*>(lay.limits.data()), {P, 1}, at::kInt).clone();
    mask.kind = core::AttentionMask::array;
    // Entry (i, j) is true when j < limits[i], so a limit of 4 lets a row attend to positions 0 to
    // 3. The limits have shape [P, 1] to compare each row against all columns.
    mask.mask = at::arange(P, at::kInt).unsqueeze(0) < limits;
  }
  const auto [cos, sin] = ropeTable(config_, lay.positions);
  // The prefix is modulated at sigma 0 whatever step is being sampled, which is why one prefix can
  // serve the whole loop.
  const Modulation mod = modulationRows(timestepEmbedding(0.0f));
  const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim));

  Prefix out;
  out.length = P;
  out.next = lay.next;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // A cancel leaves fewer keys and values than blocks. operator() reads an entry for each block
    // it runs, so such a prefix must not be used for sampling.
    if (core::Cancellation::isCancelled()) break;
    const Block& block = blocks_[b];
    auto [q, k, v] = qkv(block, modulatedNorm(h, mod.scale1), cos, sin);
    // Copies the strided view into dense head-major memory, as these tensors are kept and joined
    // with the image's at every step.
    out.keys.push_back(k.contiguous());
    out.values.push_back(v.contiguous());
    // Nothing reads the prefix's hidden state after the last block, so its attention and
    // feed-forward step are skipped once its keys and values are stored.
    if (b + 1 == blocks_.size()) {
      core::eval({out.keys.back(), out.values.back()});
      break;
    }
    h = finishBlock(block, h, attend(q, out.keys.back(), out.values.back(), scale, mask), mod);
    if (trace) trace->states[blockKey(static_cast<int64_t>(b))] = h;
    core::eval({h, out.keys.back(), out.values.back()});
  }
  return out;
}

at::Tensor QwenImageTransformer::operator()(const at::Tensor& x, float sigma, const Prefix& prefix,
                                            Trace* trace) const {
  const int64_t C = x.size(0), H = x.size(1), W = x.size(2);
  at::Tensor t = imageTokens(x);
  appendState(trace, "block00_in", t);
  const at::Tensor temb = timestepEmbedding(sigma);
  const Modulation mod = modulationRows(temb);
  // Image positions continue from where the prefix's layout ended, so prefix must have been built
  // for the same target size.
  const auto [cos, sin] = ropeTable(config_, targetPositions(prefix.next, H, W));
  const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim));
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // A cancel stops the blocks but still projects the current state, so the result has the right
    // shape but is not a finished prediction.
    if (core::Cancellation::isCancelled()) break;
    const Block& block = blocks_[b];
    auto [q, k, v] = qkv(block, modulatedNorm(t, mod.scale1), cos, sin);
    // Joined along the token dimension: [heads, P, D] and [heads, N, D] give [heads, P + N, D].
    // Queries come from the image alone, so the prefix is never updated here.
    const at::Tensor keys = at::cat({prefix.keys[b], k}, 1);
    const at::Tensor values = at::cat({prefix.values[b], v}, 1);
    // No mask is set, unlike in prefix: image tokens attend to the whole prefix and to one
    // another.
    t = finishBlock(block, t, attend(q, keys, values, scale, {}), mod);
    appendState(trace, blockKey(static_cast<int64_t>(b)), t);
    core::eval(t);
  }
  // The last norm takes its scale from the timestep embedding through a layer of its own, not from
  // the shared modulation.
  const at::Tensor s = (*normOut_)(at::silu(temb));
  const at::Tensor y = (*projOut_)(modulatedNorm(t, s));
  // Undoes imageTokens: [H * W, C] is turned to channel-first and folded back into rows and
  // columns.
  return y.transpose(0, 1).reshape({C, H, W});
}

std::optional<int64_t> QwenImageTransformer::textWidth(const std::string& checkpointPath) {
  // The length of this weight is the context width, since the constructor requires txt_in.in_layer
  // to accept it. The query needs only a path, not a built transformer.
  return core::Checkpoint::storedLength(checkpointPath, "txt_in.text_norm.weight");
}

}  // namespace qwenimage

/*
 * Maps a latent, a sigma and a text context to a velocity. The latent is cut into patches and
 * projected, the context is fused into text tokens, and both are joined, text first, into one
 * sequence that the main blocks update in turn. The timestep embedding is used twice: expanded to
 * six parts for the blocks, and directly in the final modulation. The image rows alone are
 * projected back and reassembled into a latent.
 */
#include <cmath>
#include <cstdio>

#include "Krea2/Krea2Transformer.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace krea2 {

void Krea2Transformer::Trace::record(const std::string& name, const at::Tensor& value) {
  // A repeated name replaces the value but keeps its first place, so order holds no duplicates.
  if (!states.count(name)) order.push_back(name);
  states[name] = value;
}

at::Tensor Krea2Transformer::mlp(const at::Tensor& x, const MLP& m) {
  return (*m.down)(at::silu((*m.gate)(x)) * (*m.up)(x));
}

at::Tensor Krea2Transformer::norm(const at::Tensor& x, const at::Tensor& weight) const {
  // Computed in float32 whatever the compute dtype, to match the weight, which already holds 1 +
  // scale.
  return core::rmsNorm(x.to(at::kFloat), weight, config_.eps).to(dtype_);
}

at::Tensor Krea2Transformer::attention(const Attention& a, const at::Tensor& input,
                                       const at::Tensor& cos, const at::Tensor& sin) const {
  const bool unbatched = input.dim() == 2;
  const at::Tensor x = unbatched ? input.unsqueeze(0) : input;
  const int64_t b = x.size(0), s = x.size(1), d = config_.headDim;
  auto heads = [&](const core::LinearPtr& layer, int64_t count) {
    return (*layer)(x).reshape({b, s, count, d}).permute({0, 2, 1, 3});
  };
  at::Tensor q = norm(heads(a.wq, a.heads), a.qNorm);
  at::Tensor k = norm(heads(a.wk, a.kvHeads), a.kNorm);
  if (cos.defined() && sin.defined()) {
    q = rope(q, cos, sin);
    k = rope(k, cos, sin);
  }
  const at::Tensor v = heads(a.wv, a.kvHeads);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // The heads land in the [b, s, heads, d] rows the gate and the output projection read.
  at::Tensor o = at::empty({b, s, a.heads, d}, q.options());
  // This view shares o's memory, so the kernel's writes fill o itself. o stays contiguous with the
  // heads of a token adjacent, which the view to heads * d below needs.
  at::Tensor outHeads = o.permute({0, 2, 1, 3});
  core::scaledDotProductAttentionInto(outHeads, q, k, v, scale);
  // The gate is computed from the attention's input, not its result, and scales each value by a
  // factor between 0 and 1.
  o = (*a.wo)(o.view({b, s, a.heads * d}) * at::sigmoid((*a.gate)(x)));
  return unbatched ? o.squeeze(0) : o;
}

at::Tensor Krea2Transformer::textBlock(const TextBlock& blk, const at::Tensor& x) const {
  const at::Tensor h = x + attention(blk.attn, norm(x, blk.prenorm), {}, {});
  return h + mlp(norm(h, blk.postnorm), blk.mlp);
}

at::Tensor Krea2Transformer::text(const at::Tensor& context, Trace* trace) const {
  at::Tensor c = context.to(dtype_);
  // The tokens act as the batch and the taps as the sequence here, so attention mixes the layers
  // of one token, not different tokens.
  for (const TextBlock& blk : layerwise_) c = textBlock(blk, c);
  if (trace) trace->record("txtfusion_layerwise", c);
  // [T, D, 12] times [12, 1] is a weighted sum over the taps, leaving [T, D] after the squeeze.
  at::Tensor folded = at::matmul(c.permute({0, 2, 1}), projector_.t()).squeeze(-1);
  if (trace) trace->record("txtfusion_projector", folded);
  // With a batch axis of one the tokens become the sequence, so the refiners mix across the
  // prompt.
  at::Tensor refined = folded.unsqueeze(0);
  for (const TextBlock& blk : refiners_) refined = textBlock(blk, refined);
  refined = refined[0];
  if (trace) trace->record("txtfusion_out", refined);
  at::Tensor out = (*txtmlp3_)(krea2::gelu((*txtmlp1_)(norm(refined, txtNorm_))));
  if (trace) trace->record("txtmlp_out", out);
  core::eval(out);
  return out;
}

at::Tensor Krea2Transformer::block(const Block& blk, const at::Tensor& seq, const at::Tensor& tmod,
                                   const at::Tensor& cos, const at::Tensor& sin) const {
  const int64_t f = config_.features;
  // Parts 0 to 2 are the scale, shift and output gain of the attention; parts 3 to 5 are the same
  // for the MLP.
  const at::Tensor m = tmod + blk.mod;
  auto chunk = [&](int64_t q) { return m.narrow(1, q * f, f); };
  const at::Tensor a = (1 + chunk(0)) * norm(seq, blk.prenorm) + chunk(1);
  const at::Tensor mid = seq + chunk(2) * attention(blk.attn, a, cos, sin);
  const at::Tensor b = (1 + chunk(3)) * norm(mid, blk.postnorm) + chunk(4);
  return mid + chunk(5) * mlp(b, blk.mlp);
}

at::Tensor Krea2Transformer::operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                                        Trace* trace) const {
  const int64_t c = x.size(0), height = x.size(1), width = x.size(2), p = config_.patch;
  const int64_t h = height / p, w = width / p, n = h * w;
  // Each p x p square becomes one row, in row-major order: a [16, 64, 64] latent with patch 2
  // gives 1024 rows of 64 values. Height and width must be multiples of p, or the reshape fails.
  const at::Tensor patches = x.to(dtype_)
                                 .reshape({c, h, p, w, p})
                                 .permute({1, 3, 0, 2, 4})
                                 .reshape({n, c * p * p});
  const at::Tensor img = (*first_)(patches);
  const at::Tensor temb = timestepEmbedding(sigma);
  const at::Tensor tmod = (*tproj_)(krea2::gelu(temb));
  const at::Tensor txt = text(context, trace);
  const int64_t t = txt.size(0);

  // Text tokens all sit at the origin. Patches carry row and column on the other two axes and must
  // be pushed in the same order as the patch rows.
  std::vector<std::array<double, 3>> positions(static_cast<size_t>(t), {0, 0, 0});
  positions.reserve(static_cast<size_t>(t + n));
  for (int64_t i = 0; i < h; ++i) {
    for (int64_t j = 0; j < w; ++j) positions.push_back({0, double(i), double(j)});
  }
  const auto [cos, sin] = ropeTable(positions);

  at::Tensor seq = at::cat({txt, img}, 0);
  if (trace) trace->record("block00_in", seq);
  core::eval(seq);
  for (int64_t k = 0; k < static_cast<int64_t>(blocks_.size()); ++k) {
    // The code after the loop still runs on the partly updated sequence, so a cancelled call
    // returns a tensor of the normal shape.
    if (core::Cancellation::isCancelled()) break;
    if (trace && trace->teacher.count(k)) seq = trace->teacher.at(k).to(dtype_);
    seq = block(blocks_[k], seq, tmod, cos, sin);
    if (trace) {
      char name[32];
      std::snprintf(name, sizeof name, "block%02d_out", static_cast<int>(k));
      trace->record(name, seq);
    }
    core::eval(seq);
  }
  // [1, F] plus [2, F] gives two rows: row 0 is the scale and row 1 the shift of the last norm.
  const at::Tensor fm = temb + lastMod_;
  const at::Tensor y = (1 + fm.narrow(0, 0, 1)) * norm(seq.narrow(0, t, n), lastNorm_) + fm.narrow(0, 1, 1);
  return (*lastLinear_)(y).reshape({h, w, c, p, p}).permute({2, 0, 3, 1, 4}).reshape({c, height, width});
}

}  // namespace krea2

/*
 * Predicts the velocity of noisy 128-channel latents at one time step, with every stored result
 * rounded to float16. The constructor reads the weights, takes the model's width from them and
 * rejects shapes that do not fit together. condition() turns hidden states into conditioning at
 * the latent frame rate, which the caller passes to operator(). That operator embeds the time,
 * cuts latents longer than 689 frames into overlapping windows, runs them through transformer() in
 * batches and averages the overlaps.
 */
#include "MiniMaxMusic/Music3DiT.hpp"

#include <algorithm>
#include <cmath>

#include "MiniMaxMusic/Music3Error.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace music3 {
namespace {

using core::LoadError;
// The trailing dot lets a layer number be appended directly; numberedStack gets the prefix without
// it.
const std::string kLayers = "diffusion_transformer.transformer.layers.";

// float16 arithmetic: the float32 result of float16 values, rounded to float16.
at::Tensor f32(const at::Tensor& x) { return x.to(at::kFloat); }
at::Tensor f16(const at::Tensor& x) { return x.to(at::kHalf); }
at::Tensor addH(const at::Tensor& a, const at::Tensor& b) { return f16(f32(a) + f32(b)); }
at::Tensor mulH(const at::Tensor& a, const at::Tensor& b) { return f16(f32(a) * f32(b)); }
// x + x · wᵀ: the residual 1×1 convolution.
at::Tensor residualConv(const at::Tensor& x, const at::Tensor& w) {
  return addH(x, f16(at::matmul(f32(x), f32(w).t())));
}

at::Tensor half(const core::Checkpoint& ck, const std::string& name) { return ck.tensor(name).to(at::kHalf); }

}  // namespace

// The width and head count in the header are only defaults: dim is replaced by what project_out
// reads and heads by dim / 64, so 2048 gives 32 heads.
Music3DiT::Music3DiT(const std::string& checkpointPath, core::Int8Storage storageMode) : storage(storageMode) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    auto linear = [&](const std::string& name) { return ck.linear(name, at::kHalf, storage, false); };
    const int64_t count = core::numberedStack(
        ck, kLayers.substr(0, kLayers.size() - 1),
        {"pre_norm.gamma", "pre_norm.beta", "ff_norm.gamma", "ff_norm.beta", "self_attn.to_qkv.weight",
         "self_attn.to_out.weight", "ff.ff.0.proj.weight", "ff.ff.2.weight"});
    for (int64_t i = 0; i < count; ++i) {
      const std::string p = kLayers + std::to_string(i);
      Block b;
      b.preGamma = half(ck, p + ".pre_norm.gamma");
      b.preBeta = half(ck, p + ".pre_norm.beta");
      b.ffGamma = half(ck, p + ".ff_norm.gamma");
      b.ffBeta = half(ck, p + ".ff_norm.beta");
      b.qkv = linear(p + ".self_attn.to_qkv");
      b.out = linear(p + ".self_attn.to_out");
      b.glu = linear(p + ".ff.ff.0.proj");
      b.ffOut = linear(p + ".ff.ff.2");
      blocks.push_back(std::move(b));
    }
    condLogits = half(ck, "cond_layer_logits");
    condScale = half(ck, "cond_layer_scale");
    condConvW = half(ck, "latent_conditioners.0.weight");
    condConvB = half(ck, "latent_conditioners.0.bias");
    // condition() adds this bias by broadcasting over the channels, so its length has to equal the
    // convolution's output channels.
    core::requireVector(ck, "latent_conditioners.0.bias", condConvB, condConvW.size(0));
    preConv = half(ck, "diffusion_transformer.preprocess_conv.weight");
    postConv = half(ck, "diffusion_transformer.postprocess_conv.weight");
    fourier = ck.tensor("diffusion_transformer.timestep_features.weight").to(at::kFloat);
    tEmbed1 = linear("diffusion_transformer.to_timestep_embed.0");
    tEmbed2 = linear("diffusion_transformer.to_timestep_embed.2");
    projectIn = linear("diffusion_transformer.transformer.project_in");
    projectOut = linear("diffusion_transformer.transformer.project_out");
    invFreq = half(ck, "diffusion_transformer.transformer.rotary_pos_emb.inv_freq");

    dim = projectOut->inFeatures();
    if (dim % headDim != 0) throw LoadError::unsupported("diffusion_transformer.transformer.project_out reads " + std::to_string(dim) + " channels, not a whole number of heads of 64");
    heads = dim / headDim;
    if (condLogits.numel() != 8) throw LoadError::unsupported("cond_layer_logits has " + std::to_string(condLogits.numel()) + " values; expected 8");
    // applyRope() rotates 16 channel pairs, so it needs exactly one frequency for each.
    if (invFreq.numel() != rotary / 2) throw LoadError::unsupported("diffusion_transformer.transformer.rotary_pos_emb.inv_freq has " + std::to_string(invFreq.numel()) + " values; expected 16");
    // condition() pads by 1 on both sides, so a kernel of 3 keeps T frames and a shorter one gives
    // more. A kernel of 4 would give T - 1 frames, and the last frame index there would run past
    // the end.
    if (condConvW.dim() != 3 || condConvW.size(2) > 3) throw LoadError::unsupported("latent_conditioners.0.weight must be [out, in, kernel] with a kernel of at most 3");
    condChannels_ = condConvW.size(0);
    // The transformer's input is the latents, a block of zeros of the same 128 channels, and the
    // conditioning, side by side.
    const int64_t inputWidth = 2 * latentChannels + condChannels_;
    if (projectIn->inFeatures() != inputWidth || projectIn->outFeatures() != dim)
      throw LoadError::unsupported("diffusion_transformer.transformer.project_in must map " + std::to_string(inputWidth) + " to " + std::to_string(dim));
    if (projectOut->outFeatures() != latentChannels) throw LoadError::unsupported("diffusion_transformer.transformer.project_out must give 128 channels");
    // Folding the kernel axis into the columns turns a kernel-1 convolution into a plain matrix. A
    // longer kernel would give too many columns and fail the size checks below.
    preConv = preConv.reshape({preConv.size(0), -1});
    postConv = postConv.reshape({postConv.size(0), -1});
    if (preConv.size(0) != inputWidth || preConv.size(1) != inputWidth)
      throw LoadError::unsupported("diffusion_transformer.preprocess_conv.weight must be " + std::to_string(inputWidth) + "x" + std::to_string(inputWidth));
    if (postConv.size(0) != latentChannels || postConv.size(1) != latentChannels)
      throw LoadError::unsupported("diffusion_transformer.postprocess_conv.weight must be 128x128");
    if (fourier.dim() != 2 || fourier.size(1) != 1) throw LoadError::unsupported("diffusion_transformer.timestep_features.weight must be a column");
    // The factor 2 is there because each Fourier weight yields both a cosine and a sine.
    if (tEmbed1->inFeatures() != 2 * fourier.size(0) || tEmbed2->outFeatures() != dim)
      throw LoadError::unsupported("diffusion_transformer.to_timestep_embed does not match its features and the width");
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      // One projection yields query, key and value together, hence 3 * dim; the gated layer yields
      // values and gates, hence twice what ffOut reads.
      if (b.qkv->outFeatures() != 3 * dim || b.out->inFeatures() != dim || b.glu->outFeatures() != 2 * b.ffOut->inFeatures())
        throw LoadError::unsupported(kLayers + std::to_string(static_cast<int64_t>(i)) + " does not match a width of " + std::to_string(dim));
    }
    std::vector<at::Tensor> resident{condLogits, condScale, condConvW, condConvB, preConv, postConv, fourier, invFreq};
    for (const Block& b : blocks) resident.insert(resident.end(), {b.preGamma, b.preBeta, b.ffGamma, b.ffBeta});
    core::materialize(resident);
  });
}

// Each hidden frame spans 3.4453125 latent frames, so 200 frames give 689.06, cut to 689, which is
// exactly one window. Zero frames still give 1.
int64_t Music3DiT::latentLength(int64_t frames) {
  const double n = static_cast<double>(frames) * 44100.0 / 24000.0 * 960.0 / 512.0;
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

// For 1000 frames the window at 0 ends at 689, so 344 is added; that window would reach 1033, so
// the result is {0, 344} and the last window is cut to 656 frames. Up to 689 frames the result is
// {0}.
std::vector<int64_t> Music3DiT::windowStarts(int64_t length) {
  // Every frame must lie in a window: the next start is added while the last window ends short.
  std::vector<int64_t> starts{0};
  while (starts.back() + window < length) starts.push_back(starts.back() + hop);
  return starts;
}

at::Tensor Music3DiT::condition(const at::Tensor& hidden) const {
  const int64_t t = hidden.size(0), width = condConvW.size(1);
  if (hidden.dim() != 2 || hidden.size(1) != 8 * width) {
    throw Music3Error("hidden states of " + std::to_string(hidden.dim() == 2 ? hidden.size(1) : hidden.numel()) +
                      " channels do not fit latent_conditioners.0.weight, which reads 8 x " + std::to_string(width));
  }
  // Each frame's channels are eight consecutive slices of `width`, which the softmax weights below
  // blend into one; the weights sum to 1.
  at::Tensor x = f16(hidden).reshape({t, 8, width});
  at::Tensor w = f16(at::softmax(f32(condLogits), 0)).reshape({8, 1});
  at::Tensor mixed = f16(at::matmul(f32(x.permute({0, 2, 1})), f32(w))).reshape({t, width});
  mixed = mulH(mixed, condScale);
  at::Tensor c = at::conv1d(f32(mixed).t().unsqueeze(0), f32(condConvW), {}, 1, 1);
  c = addH(f16(c.squeeze(0).t()), condConvB);
  // Stretches T frames to n by repeating them. With T = 2, n is 6 and r is 1/3, so the indices are
  // 0, 0, 0, 1, 1, 1. The clamp to T - 1 guards against float rounding past the last frame.
  const int64_t n = latentLength(t);
  const float r = static_cast<float>(t) / static_cast<float>(n);
  std::vector<int64_t> index(n);
  for (int64_t i = 0; i < n; ++i)
    index[i] = std::min<int64_t>(t - 1, static_cast<int64_t>(std::floor(r * static_cast<float>(i))));
  return c.index_select(0, at::tensor(index, at::kLong)).t().contiguous();
}

// Maps times [B] to embeddings [B, dim] through the angles 2π · t · weight. The cosines must come
// before the sines, as tEmbed1's input columns follow that order. The activation between the two
// layers is SiLU, x · sigmoid(x), computed in float32.
at::Tensor Music3DiT::timestepEmbedding(const at::Tensor& t) const {
  at::Tensor a = t.to(at::kFloat).view({-1, 1}) * 6.2831855f;
  at::Tensor f = at::matmul(a, fourier.t());
  at::Tensor e = (*tEmbed1)(f16(at::cat({f.cos(), f.sin()}, -1)));
  at::Tensor ef = f32(e);
  return (*tEmbed2)((ef * at::sigmoid(ef)).to(e.scalar_type()));
}

std::pair<at::Tensor, at::Tensor> Music3DiT::rope(int64_t count) const {
  at::Tensor p = at::arange(count, at::kFloat).view({count, 1});
  // The angles are rounded to float16 before the cosine and sine are taken; leaving that out would
  // change the values at higher positions.
  at::Tensor angles = f32(f16(p * f32(invFreq).view({1, -1})));
  return {f16(angles.cos()), f16(angles.sin())};
}

// Rotates only the first 32 channels of each head, pairing channel i with i + 16, and passes the
// rest through unchanged. Position 0 has cosine 1 and sine 0, so it stays as it was.
at::Tensor Music3DiT::applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  at::Tensor r = f32(x.narrow(-1, 0, 32));
  at::Tensor x1 = r.narrow(-1, 0, 16), x2 = r.narrow(-1, 16, 16);
  at::Tensor c = f32(cos), s = f32(sin);
  at::Tensor rotated = at::cat({x1 * c - x2 * s, x2 * c + x1 * s}, -1).to(x.scalar_type());
  return at::cat({rotated, x.narrow(-1, 32, x.size(-1) - 32)}, -1);
}

at::Tensor Music3DiT::transformer(const at::Tensor& x, const at::Tensor& c, const at::Tensor& e, Trace* trace) const {
  const int64_t b = x.size(0), l = x.size(2);
  // The zero block fills the middle 128 channels that preConv and projectIn expect; the transpose
  // puts frames before channels for the linear layers.
  at::Tensor input = at::cat({f16(x), at::zeros_like(f16(x)), f16(c)}, 1).transpose(1, 2);
  input = residualConv(input, preConv);
  // The time embedding goes in front as token 0, so attention runs over l + 1 positions. It is
  // dropped again before the output projection.
  at::Tensor tokens = at::cat({f16(e).view({b, 1, dim}), f16((*projectIn)(input))}, 1);
  auto [cos, sin] = rope(l + 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& blk = blocks[i];
    at::Tensor qkv = (*blk.qkv)(core::layerNorm(tokens, blk.preGamma, blk.preBeta, 1e-5f));
    // Takes the k-th third of the projection (0 query, 1 key, 2 value) as [B, heads, l + 1, 64].
    auto part = [&](int64_t k) { return qkv.narrow(-1, k * dim, dim).reshape({b, l + 1, heads, headDim}).transpose(1, 2); };
    // Only queries and keys are rotated, not values. The scale 0.125 is 1/√64 and is tied to
    // headDim, so the two must change together.
    at::Tensor a = core::scaledDotProductAttention(applyRope(part(0), cos, sin), applyRope(part(1), cos, sin), part(2), 0.125f);
    tokens = addH(tokens, (*blk.out)(f16(a.transpose(1, 2).reshape({b, l + 1, dim}))));
    at::Tensor g = (*blk.glu)(core::layerNorm(tokens, blk.ffGamma, blk.ffBeta, 1e-5f));
    // The first half holds the values and the second half the gates, which pass through SiLU
    // before the two are multiplied.
    const int64_t half = g.size(-1) / 2;
    at::Tensor gate = f32(g.narrow(-1, half, half));
    at::Tensor s = (gate * at::sigmoid(gate)).to(g.scalar_type());
    tokens = addH(tokens, (*blk.ffOut)(mulH(g.narrow(-1, 0, half), s)));
    if (trace) trace->layers[static_cast<int64_t>(i)] = tokens;
    core::eval(tokens);
  }
  at::Tensor y = f16((*projectOut)(tokens.narrow(1, 1, l)));
  return residualConv(y, postConv).transpose(1, 2);
}

at::Tensor Music3DiT::operator()(const at::Tensor& x, float t, const std::optional<at::Tensor>& cond, Trace* trace) const {
  const int64_t l = x.size(1);
  // Without conditioning, zeros of the same shape stand in, so both kinds of pass take the same
  // path.
  at::Tensor c = cond ? f16(*cond) : at::zeros({condChannels_, l}, at::kHalf);
  if (c.size(0) != condChannels_ || c.size(1) != l) {
    throw Music3Error("a conditioning of " + std::to_string(c.size(1)) + " frames for latents of " + std::to_string(l));
  }
  at::Tensor e = timestepEmbedding(at::full({1}, t, at::kFloat));
  // The velocity is the negated network output; the windowed path below gets the same sign by
  // subtracting.
  if (l <= window) return f16(-f32(transformer(x.unsqueeze(0), c.unsqueeze(0), e, trace).select(0, 0)));
  const std::vector<int64_t> starts = windowStarts(l);
  // Windows can be stacked only if their lengths match, so they are grouped by length. For 1100
  // frames the starts 0, 344 and 688 have lengths 689, 689 and 412, which makes two batches.
  auto lengthOf = [&](int64_t s) { return std::min(s + window, l) - s; };
  std::vector<int64_t> lengths;
  for (int64_t s : starts) lengths.push_back(lengthOf(s));
  // std::unique removes only neighbouring duplicates, so the lengths must be sorted first.
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  std::map<int64_t, at::Tensor> outputs;  // by start
  for (int64_t length : lengths) {
    std::vector<int64_t> group;
    std::vector<at::Tensor> xs, cs;
    for (int64_t s : starts) {
      if (lengthOf(s) != length) continue;
      group.push_back(s);
      xs.push_back(x.narrow(1, s, length));
      cs.push_back(c.narrow(1, s, length));
    }
    // Only the batch that holds the window at 0 is traced; otherwise a later batch would overwrite
    // its layers.
    const bool first = group.front() == 0;
    at::Tensor y = transformer(at::stack(xs), at::stack(cs), e.expand({static_cast<int64_t>(group.size()), dim}),
                               first ? trace : nullptr);
    for (size_t i = 0; i < group.size(); ++i) outputs[group[i]] = y.select(0, static_cast<int64_t>(i));
  }
  at::Tensor acc = at::zeros({latentChannels, l}, at::kHalf);
  at::Tensor counts = at::zeros({l}, at::kFloat);
  // The map runs by ascending start whatever order the batches ran in, which fixes the order of
  // the float16 rounding in the sum.
  for (const auto& [s, y] : outputs) {
    const int64_t length = y.size(1);
    acc.narrow(1, s, length).copy_(f16(f32(acc.narrow(1, s, length)) - f32(y)));
    counts.narrow(0, s, length).add_(1.0f);
  }
  // The windows cover every frame, so no count is zero. With 1100 frames, frame 400 lies in two
  // windows and frame 688 in three, and each sum is divided by its own count.
  return f16(f32(acc) / f32(f16(counts)).view({1, l}));
}

}  // namespace music3

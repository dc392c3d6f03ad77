/*
 * Loads the denoiser's weights, checking shapes as it goes, and runs its two paths. The context
 * path turns text states into the text stream, which does not depend on the timestep and so can be
 * reused for every step. The forward pass cuts the latent into 2 x 2 patches, sends video and text
 * tokens through the blocks under one timestep embedding, and folds the projected video tokens
 * back into a latent. Weights and streams are mostly bfloat16, while the timestep path, modulation
 * and normalisation run in float32 to keep their precision.
 */
#include "PAN2/PAN2Transformer.hpp"

#include <cmath>
#include <numeric>

#include "PAN2/PAN2FusedOps.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace pan2 {
namespace {

using core::LoadError;
using core::Int8Storage;

std::string index(const std::string& stem, int64_t i) { return stem + std::to_string(i); }

at::Tensor sigmoidLinear(const at::Tensor& x) { return x * at::sigmoid(x); }

}  // namespace

// The undefined weight makes the normalisation itself unscaled. Multiplying after the rounding
// means the product is taken in bfloat16, so folding the weight into the float32 step would change
// the results slightly.
at::Tensor pan2RmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps) {
  return core::rmsNorm(x.to(at::kFloat), at::Tensor(), eps).to(at::kBFloat16) * weight;
}

// Reads one stream's projections: text picks the added_* names that sit beside the video ones
// under the same prefix, and the refiners use the video names. It checks against config_.dim and
// headDim(), so the constructor has to settle the width and head count before calling it.
PAN2Transformer::Attention PAN2Transformer::attention(const core::Checkpoint& ck, const std::string& p, bool text,
                                                      Int8Storage storage) const {
  const auto name = [&](const char* video, const char* added) { return p + (text ? added : video); };
  Attention a;
  a.q = ck.linear(name(".to_q", ".add_q_proj"), dtype_, storage);
  a.k = ck.linear(name(".to_k", ".add_k_proj"), dtype_, storage);
  a.v = ck.linear(name(".to_v", ".add_v_proj"), dtype_, storage);
  a.o = ck.linear(name(".to_out.0", ".to_add_out"), dtype_, storage);
  const std::string qKey = name(".norm_q.weight", ".norm_added_q.weight");
  const std::string kKey = name(".norm_k.weight", ".norm_added_k.weight");
  a.qNorm = ck.tensor(qKey).to(at::kBFloat16).reshape({-1});
  a.kNorm = ck.tensor(kKey).to(at::kBFloat16).reshape({-1});
  const int64_t headDim = config_.headDim();
  // The norm weights span one head rather than the full width, so the same 128 values serve every
  // head.
  for (const auto& [key, norm] : {std::pair{qKey, a.qNorm}, std::pair{kKey, a.kNorm}}) {
    if (norm.numel() != headDim)
      throw LoadError::unsupported(ck.prefix() + key + " is " + std::to_string(norm.numel()) +
                                   " wide; PAN 2's attention heads are " + std::to_string(headDim) +
                                   " wide (the rotary axes' sum)");
  }
  for (const auto* layer : {&a.q, &a.k, &a.v}) {
    if ((*layer)->outFeatures() != config_.dim || (*layer)->inFeatures() != config_.dim)
      throw LoadError::unsupported(p + ": a query, key or value projection is not " + std::to_string(config_.dim) +
                                   " x " + std::to_string(config_.dim));
  }
  return a;
}

PAN2Transformer::PAN2Transformer(const core::Checkpoint& ck, Config config, Int8Storage storage)
    : config_(std::move(config)) {
  // The head width follows from the rotary axes, not from the configured head count: 16 + 56 + 56
  // = 128, so an embedder 4096 wide gives 32 heads. The caller's dim and heads are overwritten
  // here, and everything loaded below relies on the new values.
  const int64_t headDim = std::accumulate(config_.ropeAxes.begin(), config_.ropeAxes.end(), int64_t{0});
  at::Tensor embed = ck.tensor("x_embedder.weight");
  config_.dim = embed.size(0);
  if (headDim <= 0 || config_.dim % headDim != 0)
    throw LoadError::unsupported("x_embedder.weight: width " + std::to_string(config_.dim) +
                                 " is not a multiple of the head width " + std::to_string(headDim));
  config_.heads = config_.dim / headDim;
  // Flattens whatever patch axes the weight is stored with into one input axis, so that the patch
  // embedding can run as a plain matrix product over patchify's rows. With 97 channels that axis
  // must hold 97 x 4 = 388 values.
  embed = embed.reshape({config_.dim, -1});
  if (embed.size(1) != config_.inChannels * 4)
    throw LoadError::unsupported("x_embedder.weight " + core::shapeText(ck.tensor("x_embedder.weight")) + " reads " +
                                 std::to_string(embed.size(1)) + " inputs; PAN 2's patches have " +
                                 std::to_string(config_.inChannels * 4));
  const at::Tensor embedBias = ck.tensor("x_embedder.bias");
  core::requireVector(ck, "x_embedder.bias", embedBias, config_.dim);
  patchEmbed_ = std::make_shared<core::DenseLinear>(embed, embedBias, dtype_);
  // The timestep layers stay in float32 and are kept resident whatever storage the caller chose
  // for the large projections.
  time1_ = ck.linear("time_embedder.linear_1", at::kFloat, Int8Storage::resident);
  time2_ = ck.linear("time_embedder.linear_2", at::kFloat, Int8Storage::resident);
  if (time1_->inFeatures() != 256)
    throw LoadError::unsupported("time_embedder.linear_1 reads " + std::to_string(time1_->inFeatures()) +
                                 " values; the timestep embedding has 256");
  contextNorm_ = ck.tensor("context_embedder.0.weight").to(at::kBFloat16);
  contextProj_ = ck.linear("context_embedder.1", dtype_, storage);
  config_.textDim = contextProj_->inFeatures();
  const std::vector<std::string> attentionNeeds{"attn.to_q.weight", "attn.to_k.weight", "attn.to_v.weight",
                                                "attn.to_out.0.weight", "attn.norm_q.weight", "attn.norm_k.weight",
                                                "ff.net.0.proj.weight", "ff.net.2.weight"};
  std::vector<std::string> refinerNeeds{"norm1.weight", "norm2.weight"};
  refinerNeeds.insert(refinerNeeds.end(), attentionNeeds.begin(), attentionNeeds.end());
  // The stack's length is read from the checkpoint's numbered keys, with the names each entry must
  // have, so no layer count is configured.
  const int64_t refiners = core::numberedStack(ck, "context_refiner", refinerNeeds);
  for (int64_t i = 0; i < refiners; ++i) {
    const std::string p = index("context_refiner.", i);
    Refiner r;
    r.norm1 = ck.tensor(p + ".norm1.weight").to(at::kBFloat16);
    r.norm2 = ck.tensor(p + ".norm2.weight").to(at::kBFloat16);
    r.attn = attention(ck, p + ".attn", false, storage);
    r.ffUp = ck.linear(p + ".ff.net.0.proj", dtype_, storage);
    r.ffDown = ck.linear(p + ".ff.net.2", dtype_, storage);
    refiners_.push_back(std::move(r));
  }
  // Flattened to one vector so that it broadcasts over the text rows in context().
  typeEmbedding_ = ck.tensor("context_type_embedding").to(at::kFloat).reshape({-1});
  std::vector<std::string> blockNeeds{"norm1.linear.weight",      "scale_shift_table_context",
                                      "attn.add_q_proj.weight",   "attn.add_k_proj.weight",
                                      "attn.add_v_proj.weight",   "attn.to_add_out.weight",
                                      "attn.norm_added_q.weight", "attn.norm_added_k.weight",
                                      "ff_context.net.0.proj.weight", "ff_context.net.2.weight"};
  blockNeeds.insert(blockNeeds.end(), attentionNeeds.begin(), attentionNeeds.end());
  const int64_t blocks = core::numberedStack(ck, "transformer_blocks", blockNeeds);
  for (int64_t i = 0; i < blocks; ++i) {
    const std::string p = index("transformer_blocks.", i);
    Block b;
    b.modulation = ck.linear(p + ".norm1.linear", at::kFloat, Int8Storage::resident);
    // Six rows of the model width, the same count the video modulation layer gives. The reshape
    // throws when the stored table holds another number of values.
    b.textTable = ck.tensor(p + ".scale_shift_table_context").to(at::kFloat).reshape({6, config_.dim});
    b.video = attention(ck, p + ".attn", false, storage);
    b.text = attention(ck, p + ".attn", true, storage);
    b.ffUp = ck.linear(p + ".ff.net.0.proj", dtype_, storage);
    b.ffDown = ck.linear(p + ".ff.net.2", dtype_, storage);
    b.ffTextUp = ck.linear(p + ".ff_context.net.0.proj", dtype_, storage);
    b.ffTextDown = ck.linear(p + ".ff_context.net.2", dtype_, storage);
    if (b.modulation->outFeatures() != 6 * config_.dim)
      throw LoadError::unsupported(p + ".norm1.linear gives " + std::to_string(b.modulation->outFeatures()) +
                                   " values; a block reads 6 x " + std::to_string(config_.dim));
    blocks_.push_back(std::move(b));
  }
  headModulation_ = ck.linear("norm_out.linear", at::kFloat, Int8Storage::resident);
  projOut_ = ck.linear("proj_out", dtype_, storage);
  // Each output token carries a 2 x 2 patch of every output channel, 48 x 4 = 192 values, which
  // unpatchify needs exactly.
  if (projOut_->outFeatures() != config_.outChannels * 4)
    throw LoadError::unsupported("proj_out gives " + std::to_string(projOut_->outFeatures()) +
                                 " values; PAN 2's output patches have " + std::to_string(config_.outChannels * 4));
}

int64_t PAN2Transformer::textWidth() const { return contextProj_->inFeatures(); }

// Uses the norm's length, since that weight scales the text states before the projection reads
// them and must therefore be as wide as they are.
int64_t PAN2Transformer::textWidth(const core::Checkpoint& checkpoint) {
  return checkpoint.tensor("context_embedder.0.weight").numel();
}

// Normalises and projects the text states to the model width, then runs the refiners, each adding
// an attention and a gated feed-forward to its input. No rotary table is applied here, unlike in
// the joint blocks. The result is what forward() expects as its context argument.
at::Tensor PAN2Transformer::context(const at::Tensor& text) const {
  if (text.dim() != 2 || text.size(1) != textWidth())
    throw std::invalid_argument("the text states " + core::shapeText(text) + " are not " +
                                std::to_string(textWidth()) + " wide, as context_embedder.1 reads them");
  const float eps = config_.refinerEps;
  const int64_t L = text.size(0), heads = config_.heads, hd = config_.headDim();
  at::Tensor s = (*contextProj_)(pan2RmsNorm(text.to(at::kBFloat16), contextNorm_, eps));
  for (const Refiner& r : refiners_) {
    const at::Tensor h1 = pan2RmsNorm(s, r.norm1, eps);
    const at::Tensor q = this->heads((*r.attn.q)(h1), r.attn.qNorm, eps);
    const at::Tensor k = this->heads((*r.attn.k)(h1), r.attn.kNorm, eps);
    const at::Tensor v = (*r.attn.v)(h1).reshape({L, heads, hd});
    s = s + (*r.attn.o)(attend(q, k, v));
    const at::Tensor p = (*r.ffUp)(pan2RmsNorm(s, r.norm2, eps));
    const int64_t w = p.size(-1);
    // The up projection yields values and gates side by side: an output of width w splits into w /
    // 2 values and w / 2 gates, and ffDown reads w / 2. The gate's sigmoid is taken in float32 and
    // rounded back before the product.
    const at::Tensor a = p.narrow(-1, 0, w / 2), g = p.narrow(-1, w / 2, w - w / 2);
    s = s + (*r.ffDown)(a * sigmoidLinear(g.to(at::kFloat)).to(g.scalar_type()));
    // Evaluating after each refiner keeps pending work from building up across the stack.
    core::eval(s);
  }
  // Added in float32 and rounded once, so the small offsets are not lost to bfloat16 before the
  // sum.
  at::Tensor out = (s.to(at::kFloat) + typeEmbedding_).to(at::kBFloat16);
  core::eval(out);
  return out;
}

// Fills one row of angles per video token. An axis of width d contributes d / 2 frequencies,
// theta^(-2i / d), so axes of 16, 56 and 56 fill 8 + 28 + 28 = 64 columns, half the head width.
// The sizes count patches, not latent pixels. positions holds three entries, so ropeAxes may name
// at most three axes.
PAN2Transformer::Rope PAN2Transformer::rope(int64_t t, int64_t h, int64_t w) const {
  const auto& axes = config_.ropeAxes;
  std::vector<std::vector<float>> freqs;
  for (int64_t d : axes) {
    std::vector<float> f(static_cast<size_t>(d / 2));
    for (int64_t i = 0; i < d / 2; ++i)
      f[i] = 1.0f / std::pow(config_.ropeTheta, static_cast<float>(2 * i) / static_cast<float>(d));
    freqs.push_back(std::move(f));
  }
  const int64_t columns = config_.headDim() / 2, n = t * h * w;
  at::Tensor cos = at::empty({n, columns}, at::kFloat), sin = at::empty({n, columns}, at::kFloat);
  float* c = cos.data_ptr<float>();
  float* s = sin.data_ptr<float>();
  for (int64_t f = 0; f < t; ++f)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        // Frames vary slowest and columns fastest, the order in which patchify lays out its rows;
        // the two must agree or tokens get another patch's position. For h = 3 and w = 4, frame 1,
        // row 0, column 2 is token 14.
        const int64_t token = (f * h + y) * w + x;
        int64_t col = 0;
        // Frames lie closer together than patches do: at a scale of 2/3, frame 3 sits at position
        // 2.
        const float scaledFrame = config_.ropeTemporalScale * static_cast<float>(f);
        const float positions[3] = {scaledFrame, static_cast<float>(y), static_cast<float>(x)};
        for (size_t axis = 0; axis < freqs.size(); ++axis)
          for (float fr : freqs[axis]) {
            const float angle = axis == 0 ? positions[0] * fr : fr * positions[axis];
            c[token * columns + col] = std::cos(angle);
            s[token * columns + col] = std::sin(angle);
            ++col;
          }
      }
  return {cos, sin};
}

// Frequencies fall geometrically from 1 at i = 0 through 0.01 at i = 64. The 256 values match the
// input width the constructor demands of time_embedder.linear_1.
at::Tensor PAN2Transformer::timestepEmbedding(float timestep) {
  at::Tensor freqs = at::empty({128}, at::kFloat);
  for (int64_t i = 0; i < 128; ++i)
    freqs[i] = std::exp(static_cast<float>(i) * (-9.2103405f) / 128.0f);
  const at::Tensor args = freqs * timestep;
  return at::cat({at::cos(args), at::sin(args)}).reshape({1, 256});
}

// Splits each spatial axis into patch index and offset, then moves the channel in front of the two
// offsets. The value of channel 1 at row 1, column 0 of a patch lands at feature 4 + 2 + 0 = 6. H
// and W must be even, which forward() checks first.
at::Tensor PAN2Transformer::patchify(const at::Tensor& x) {
  const int64_t c = x.size(0), t = x.size(1), h = x.size(2), w = x.size(3);
  return x.reshape({c, t, h / 2, 2, w / 2, 2}).permute({1, 2, 4, 0, 3, 5}).reshape({t * (h / 2) * (w / 2), 4 * c});
}

// The exact inverse permutation, with the channel count passed in because the output has fewer
// channels than the input.
at::Tensor PAN2Transformer::unpatchify(const at::Tensor& tokens, int64_t channels, int64_t t, int64_t h, int64_t w) {
  return tokens.reshape({t, h / 2, w / 2, channels, 2, 2}).permute({3, 0, 1, 4, 2, 5}).reshape({channels, t, h, w});
}

at::Tensor PAN2Transformer::forward(const at::Tensor& x, float timestep, const at::Tensor& context,
                                    const std::optional<Rope>& givenRope, Trace* trace) const {
  if (x.dim() != 4 || x.size(0) != config_.inChannels || x.size(2) % 2 || x.size(3) % 2)
    throw std::invalid_argument("the latent " + core::shapeText(x) + " is not [" +
                                std::to_string(config_.inChannels) + ", T, H, W] with H and W even");
  const int64_t T = x.size(1), H = x.size(2), W = x.size(3);
  // The table depends on the latent's size alone, so a caller running several steps can build it
  // once and pass it in. A given table must have T (H/2) (W/2) rows.
  const Rope table = givenRope ? *givenRope : rope(T, H / 2, W / 2);
  at::Tensor video = (*patchEmbed_)(patchify(x.to(at::kBFloat16)));
  const at::Tensor temb = (*time2_)(sigmoidLinear((*time1_)(timestepEmbedding(timestep))));
  // One activated embedding is shared by every block and by the output head, and each applies its
  // own modulation layer to it.
  const at::Tensor tembSilu = sigmoidLinear(temb);
  if (trace) trace->context = context;
  core::eval({video, temb});
  at::Tensor text = context;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // Stopping here leaves the remaining blocks unapplied while the head below still runs, so the
    // caller must check for cancellation before using the result.
    if (core::Cancellation::isCancelled()) break;
    std::tie(video, text) = block(blocks_[i], video, text, tembSilu, table);
    // Both streams are evaluated per block so that a cancel request is noticed between blocks and
    // intermediate results can be released.
    core::eval({video, text});
    if (trace) {
      trace->video[static_cast<int64_t>(i)] = video;
      trace->text[static_cast<int64_t>(i)] = text;
    }
  }
  // Row 0 is the scale and row 1 the shift. The scale is added to 1, so a modulation of zeros
  // leaves the normalised tokens unchanged. The text stream ends with the last block and does not
  // reach the output.
  const at::Tensor m = (*headModulation_)(tembSilu).reshape({2, config_.dim});
  const at::Tensor y = core::layerNorm(video.to(at::kFloat), at::Tensor(), at::Tensor(), config_.eps) * (1 + m[0]) + m[1];
  const at::Tensor out = (*projOut_)(y.to(at::kBFloat16));
  return unpatchify(out, config_.outChannels, T, H, W).to(at::kFloat).contiguous();
}

}  // namespace pan2

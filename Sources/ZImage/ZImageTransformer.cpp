/*
 * Loads a denoising transformer from a checkpoint and runs it on one latent at a time. The
 * constructor takes the model width from the latent embedder and derives the head count from it
 * before any block is loaded, because the block width checks depend on it. A call cuts the latent
 * into patch rows, projects the context into text rows, pads both, refines them apart and then
 * runs them joined with the text in front. The patching, the position list and the final
 * unpatching must agree on row order, as must the text-first join and the slices of the rotary
 * tables.
 */
#include "ZImage/ZImageTransformer.hpp"

#include <cmath>
#include <cstdio>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace zimage {
namespace {

// The blocks a stack holds, each with what loadBlock reads; with none, the configured count, whose
// first block then fails as missing.
int64_t stackCount(const core::Checkpoint& ckpt, const std::string& stack, int64_t fallback, bool modulated) {
  std::vector<std::string> needs{"attention.qkv.weight",   "attention.out.weight",    "feed_forward.w1.weight",
                                 "feed_forward.w2.weight", "feed_forward.w3.weight",  "attention.q_norm.weight",
                                 "attention.k_norm.weight", "attention_norm1.weight", "attention_norm2.weight",
                                 "ffn_norm1.weight",       "ffn_norm2.weight"};
  // Inserted at the front because loadBlock reads this tensor first; the list follows the order in
  // which a block's tensors are loaded.
  if (modulated) needs.insert(needs.begin(), "adaLN_modulation.0.weight");
  const int64_t stored = core::numberedStack(ckpt, stack, needs);
  return stored == 0 ? fallback : stored;
}

// Zero padding keeps the trace map in layer order: "layer02_out" sorts before "layer10_out", while
// "layer2_out" would sort after it. Two digits are a minimum, so 100 prints as "100", and 24 bytes
// hold any 64-bit value with its sign and terminator.
std::string twoDigits(int64_t j) {
  char text[24];
  std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(j));
  return text;
}

}  // namespace

// The checkpoint overrides the configured heads, layer counts and adalnDim, while headDim, patch,
// channels and axes are taken from the config as given. Each width is checked while loading, so a
// mismatch names its tensor here instead of surfacing as a shape error during a call.
ZImageTransformer::ZImageTransformer(const core::Checkpoint& ckpt, Config config,
                                     core::Int8Storage storage, at::ScalarType dtype)
    : config_(std::move(config)), dtype_(dtype) {
  auto linear = [&](const std::string& name) { return ckpt.linear(name, dtype_, storage, false); };
  auto tensor = [&](const std::string& name, at::ScalarType type) {
    return ckpt.tensor(name).to(type).contiguous();
  };
  const int64_t patchWidth = config_.patch * config_.patch * config_.channels;
  xEmbedder_ = linear("x_embedder");
  const int64_t dim = xEmbedder_->outFeatures();
  // The head count below is an integer quotient, so a remainder would be dropped and dim() would
  // come out narrower than the stored weights. With a head width of 128, 3840 passes as 30 heads
  // and 3900 is refused.
  if (dim % config_.headDim != 0) {
    throw core::LoadError::unsupported(ckpt.prefix() + "x_embedder: width " + std::to_string(dim) +
                                       " is not a multiple of the head width " +
                                       std::to_string(config_.headDim));
  }
  core::requireWidth(ckpt, "x_embedder", xEmbedder_->inFeatures(), patchWidth, "input features");
  // From here on dim() returns the stored width. This must come before the stacks are loaded,
  // since loadBlock sizes its checks by dim().
  config_.heads = dim / config_.headDim;
  capNorm_ = tensor("cap_embedder.0.weight", dtype_);
  capLinear_ = linear("cap_embedder.1");
  core::requireWidth(ckpt, "cap_embedder.1", capLinear_->outFeatures(), dim, "outputs");
  core::requireWidth(ckpt, "cap_embedder.0.weight", capNorm_.numel(), capLinear_->inFeatures(), "values");
  capPad_ = tensor("cap_pad_token", dtype_);
  core::requireWidth(ckpt, "cap_pad_token", capPad_.numel(), dim, "values");
  // Kept as a single row so a call can expand it to the number of pad rows needed without copying
  // it.
  capPad_ = capPad_.reshape({1, dim});
  xPad_ = tensor("x_pad_token", dtype_);
  core::requireWidth(ckpt, "x_pad_token", xPad_.numel(), dim, "values");
  xPad_ = xPad_.reshape({1, dim});
  tMlp0_ = linear("t_embedder.mlp.0");
  core::requireWidth(ckpt, "t_embedder.mlp.0", tMlp0_->inFeatures(), 2 * kTimeFrequencies, "input features");
  tMlp2_ = linear("t_embedder.mlp.2");

  const int64_t refiners = stackCount(ckpt, "context_refiner", config_.refinerLayers, false);
  for (int64_t i = 0; i < refiners; ++i) {
    contextRefiner_.push_back(loadBlock(ckpt, "context_refiner." + std::to_string(i), false, storage));
  }
  // Counted apart from the context stack, and before config_.refinerLayers is overwritten, so the
  // fallback is still the configured value. Afterwards refinerLayers holds the context count;
  // noiseRefiner().size() gives this one.
  const int64_t noiseRefiners = stackCount(ckpt, "noise_refiner", config_.refinerLayers, true);
  for (int64_t i = 0; i < noiseRefiners; ++i) {
    noiseRefiner_.push_back(loadBlock(ckpt, "noise_refiner." + std::to_string(i), true, storage));
  }
  const int64_t count = stackCount(ckpt, "layers", config_.layers, true);
  for (int64_t i = 0; i < count; ++i) {
    layers_.push_back(loadBlock(ckpt, "layers." + std::to_string(i), true, storage));
  }
  config_.refinerLayers = refiners;
  config_.layers = count;
  config_.adalnDim = tMlp2_->outFeatures();
  finalAdaln_ = linear("final_layer.adaLN_modulation.1");
  core::requireWidth(ckpt, "final_layer.adaLN_modulation.1", finalAdaln_->outFeatures(), dim, "outputs");
  finalLinear_ = linear("final_layer.linear");
  core::requireWidth(ckpt, "final_layer.linear", finalLinear_->outFeatures(), patchWidth, "outputs");
}

// Needs dtype_, headDim and heads to be final, because dim() sets the expected widths. The
// returned block has a null adaln when not modulated, which is one of the two things block() tests
// before it modulates.
ZImageTransformer::Block ZImageTransformer::loadBlock(const core::Checkpoint& ckpt, const std::string& p,
                                                      bool modulated, core::Int8Storage storage) const {
  auto linear = [&](const std::string& name) { return ckpt.linear(name, dtype_, storage, false); };
  auto tensor = [&](const std::string& name, at::ScalarType type) {
    return ckpt.tensor(name).to(type).contiguous();
  };
  const int64_t d = dim();
  Block b;
  if (modulated) {
    b.adaln = linear(p + ".adaLN_modulation.0");
    // Four slices of width d, which block() cuts in this order: attention scale, attention gate,
    // feed-forward scale, feed-forward gate.
    core::requireWidth(ckpt, p + ".adaLN_modulation.0", b.adaln->outFeatures(), 4 * d, "outputs");
  }
  b.qkv = linear(p + ".attention.qkv");
  core::requireWidth(ckpt, p + ".attention.qkv", b.qkv->outFeatures(), 3 * d, "outputs");
  b.out = linear(p + ".attention.out");
  b.w1 = linear(p + ".feed_forward.w1");
  b.w2 = linear(p + ".feed_forward.w2");
  b.w3 = linear(p + ".feed_forward.w3");
  // The query and key norms stay in float32 whatever dtype_ is, since normRope does its arithmetic
  // in float32; the row norms further down follow dtype_.
  b.qNorm = tensor(p + ".attention.q_norm.weight", at::kFloat);
  core::requireWidth(ckpt, p + ".attention.q_norm.weight", b.qNorm.numel(), config_.headDim, "values");
  b.kNorm = tensor(p + ".attention.k_norm.weight", at::kFloat);
  core::requireWidth(ckpt, p + ".attention.k_norm.weight", b.kNorm.numel(), config_.headDim, "values");
  b.attentionNorm1 = tensor(p + ".attention_norm1.weight", dtype_);
  b.attentionNorm2 = tensor(p + ".attention_norm2.weight", dtype_);
  b.ffnNorm1 = tensor(p + ".ffn_norm1.weight", dtype_);
  b.ffnNorm2 = tensor(p + ".ffn_norm2.weight", dtype_);
  return b;
}

// The outer remainder turns a full multiple into no padding. For a multiple of 32, 70 rows give
// (32 - 6) % 32 = 26, while 64 rows give 32 % 32 = 0. The multiple must not be zero.
int64_t ZImageTransformer::padCount(int64_t rows, int64_t multiple) {
  return (multiple - rows % multiple) % multiple;
}

// The text count passed in already includes the text padding, so those pad rows get running
// positions too. With 32 text rows and a 2 x 2 grid, text takes 1 to 32 on the first axis and the
// image rows are (33,0,0), (33,0,1), (33,1,0), (33,1,1). This row-major order must match the patch
// order in operator().
std::vector<ZImageTransformer::Position> ZImageTransformer::positions(int64_t textRows, int64_t h, int64_t w,
                                                                      int64_t imagePad) {
  std::vector<Position> out;
  out.reserve(static_cast<size_t>(textRows + h * w + imagePad));
  for (int64_t k = 0; k < textRows; ++k) out.push_back({double(k + 1), 0, 0});
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) out.push_back({double(textRows + 1), double(r), double(c)});
  }
  // A zero position makes each angle zero, so cos is 1 and sin is 0 and these rows are not rotated
  // at all.
  for (int64_t k = 0; k < imagePad; ++k) out.push_back({0, 0, 0});
  return out;
}

// Each axis of width b contributes b / 2 columns, laid side by side in axis order. The default
// widths 32, 48 and 48 give 16 + 24 + 24 = 64 columns, one for each channel pair of a 128-wide
// head, so changing axes or headDim alone breaks that match.
std::pair<at::Tensor, at::Tensor> ZImageTransformer::ropeTable(const Config& config,
                                                               const std::vector<Position>& positions) {
  struct Entry {
    size_t axis;
    double frequency;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < config.axes.size() && i < 3; ++i) {
    const int64_t b = config.axes[i];
    if (b <= 1) continue;
    const int64_t half = b / 2;
    for (int64_t j = 0; j < half; ++j) {
      // For an even b this equals 2j / b: with b = 32 the exponent runs from 0 to 30/32 in 16
      // steps, so at theta 256 the frequency falls from 1 to about 0.0055. A single-pair axis
      // takes exponent 0, which avoids dividing by half - 1 = 0.
      const double e = half == 1 ? 0.0 : (double(b - 2) / double(b)) * double(j) / double(half - 1);
      entries.push_back({i, 1.0 / std::pow(config.ropeTheta, e)});
    }
  }
  const int64_t n = static_cast<int64_t>(positions.size()), k = static_cast<int64_t>(entries.size());
  at::Tensor cos = at::empty({n, k}, at::kFloat), sin = at::empty({n, k}, at::kFloat);
  float* c = cos.data_ptr<float>();
  float* s = sin.data_ptr<float>();
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t j = 0; j < k; ++j) {
      const double angle = entries[j].frequency * positions[r][entries[j].axis];
      c[r * k + j] = static_cast<float>(std::cos(angle));
      s[r * k + j] = static_cast<float>(std::sin(angle));
    }
  }
  return {cos, sin};
}

// Time runs against sigma: sigma 1 gives t = 0, where each cosine is 1 and each sine 0, and sigma
// 0 gives t = timeScale. The features are computed in float32 and converted to dtype_ just before
// the MLP.
at::Tensor ZImageTransformer::timestepEmbedding(float sigma) const {
  const float t = (1.0f - sigma) * config_.timeScale;
  const at::Tensor k = at::arange(kTimeFrequencies, at::kFloat);
  const at::Tensor freq = at::exp((k * -9.2103405f) / static_cast<float>(kTimeFrequencies));
  const at::Tensor a = freq * t;
  const at::Tensor e = at::cat({at::cos(a), at::sin(a)}, 0).reshape({1, 2 * kTimeFrequencies}).to(dtype_);
  return (*tMlp2_)(at::silu((*tMlp0_)(e)));
}

// The norm has to come before the rotation, because its weight scales channels one by one and
// would not commute with mixing channel pairs. The added middle axis lets one table row serve all
// heads of that position.
at::Tensor ZImageTransformer::normRope(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& cos,
                                       const at::Tensor& sin) {
  const at::Tensor n = core::rmsNorm(x.to(at::kFloat), weight, 1.1920929e-7f);
  return core::ropeInterleaved(n, cos.unsqueeze(1), sin.unsqueeze(1)).to(x.scalar_type());
}

// Values get neither norm nor rotation. No mask is passed, so pad rows attend and are attended to
// like the others.
at::Tensor ZImageTransformer::attention(const Config& config, const Block& b, const at::Tensor& x,
                                        const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t n = x.size(0), heads = config.heads, d = config.headDim;
  const at::Tensor qkv = (*b.qkv)(x).reshape({n, 3, heads, d});
  const at::Tensor q = normRope(qkv.select(1, 0), b.qNorm, cos, sin);
  const at::Tensor k = normRope(qkv.select(1, 1), b.kNorm, cos, sin);
  const at::Tensor v = qkv.select(1, 2);
  auto split = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  at::Tensor attended = at::empty({n, heads, d}, q.options());
  // A transposed view of the storage of attended, so the attention result written through it lands
  // already ordered by row, then head. That is why the heads can be joined below with a plain
  // view.
  at::Tensor rows = split(attended);
  core::scaledDotProductAttentionInto(rows, split(q), split(k), split(v), scale);
  return (*b.out)(attended.view({n, heads * d}));
}

// Each half normalizes its input and again its output before adding it to the residual. Without c,
// or without an adaln layer, both halves are added at full strength.
at::Tensor ZImageTransformer::block(const Config& config, const Block& b, const at::Tensor& x,
                                    const at::Tensor& c, const at::Tensor& cos, const at::Tensor& sin) {
  const float eps = config.eps;
  const bool modulated = c.defined() && b.adaln;
  const int64_t d = x.size(1);
  at::Tensor scaleMsa, gateMsa, scaleMlp, gateMlp;
  if (modulated) {
    const at::Tensor m = (*b.adaln)(c);
    // The offset makes a zero modulation output neutral for the scale, while tanh of zero closes
    // the gate, so an all-zero output leaves x unchanged. The gates stay within -1 to 1. Each
    // slice has one row and broadcasts over the rows of x.
    scaleMsa = m.narrow(1, 0, d) + 1;
    gateMsa = at::tanh(m.narrow(1, d, d));
    scaleMlp = m.narrow(1, 2 * d, d) + 1;
    gateMlp = at::tanh(m.narrow(1, 3 * d, d));
  }
  at::Tensor h = core::rmsNorm(x, b.attentionNorm1, eps);
  if (modulated) h = h * scaleMsa;
  const at::Tensor a = core::rmsNorm(attention(config, b, h, cos, sin), b.attentionNorm2, eps);
  const at::Tensor mid = modulated ? x + gateMsa * a : x + a;
  at::Tensor g = core::rmsNorm(mid, b.ffnNorm1, eps);
  if (modulated) g = g * scaleMlp;
  const at::Tensor f = core::rmsNorm((*b.w2)(at::silu((*b.w1)(g)) * (*b.w3)(g)), b.ffnNorm2, eps);
  return modulated ? mid + gateMlp * f : mid + f;
}

at::Tensor ZImageTransformer::operator()(const at::Tensor& latent, float sigma, const at::Tensor& context,
                                         Trace* trace) const {
  const int64_t p = config_.patch, C = config_.channels, M = config_.padMultiple;
  const int64_t H = latent.size(-2), W = latent.size(-1);
  // Both sides must be multiples of the patch size, or the reshape into patches below throws
  // because the element counts differ.
  const int64_t h = H / p, w = W / p;
  const at::Tensor c = timestepEmbedding(sigma);

  const at::Tensor ctx = context.dim() == 3 ? context.squeeze(0) : context;
  at::Tensor text = (*capLinear_)(core::rmsNorm(ctx.to(dtype_), capNorm_, config_.eps));
  const int64_t textPad = padCount(text.size(0), M);
  if (textPad > 0) text = at::cat({text, capPad_.expand({textPad, dim()})}, 0);
  const int64_t Lc = text.size(0);

  // Goes from [C, h, p, w, p] to [h, w, p, p, C], so each row is one patch with the channel
  // varying fastest. A 16 x 128 x 128 latent with patch 2 becomes 4096 rows of 64 values.
  const at::Tensor patches = latent.to(dtype_)
                                 .reshape({C, h, p, w, p})
                                 .permute({1, 3, 2, 4, 0})
                                 .reshape({h * w, p * p * C});
  at::Tensor image = (*xEmbedder_)(patches);
  // N leaves out the padding and is used again at the end to pick the real image rows.
  const int64_t N = h * w, imagePad = padCount(N, M);
  if (imagePad > 0) image = at::cat({image, xPad_.expand({imagePad, dim()})}, 0);

  const auto [cos, sin] = ropeTable(config_, positions(Lc, h, w, imagePad));
  const at::Tensor textCos = cos.narrow(0, 0, Lc), textSin = sin.narrow(0, 0, Lc);
  const at::Tensor imageCos = cos.narrow(0, Lc, cos.size(0) - Lc), imageSin = sin.narrow(0, Lc, sin.size(0) - Lc);

  for (size_t i = 0; i < contextRefiner_.size(); ++i) {
    // The undefined tensor in place of c is what turns modulation off here.
    text = block(config_, contextRefiner_[i], text, at::Tensor(), textCos, textSin);
    if (trace) trace->states["context_refiner" + std::to_string(i) + "_out"] = text;
  }
  if (trace) trace->states["noise_refiner0_in"] = image;
  for (size_t j = 0; j < noiseRefiner_.size(); ++j) {
    image = block(config_, noiseRefiner_[j], image, c, imageCos, imageSin);
    if (trace) trace->states["noise_refiner" + std::to_string(j) + "_out"] = image;
  }
  at::Tensor s = at::cat({text, image}, 0);
  if (trace) trace->states["layer00_in"] = s;
  core::eval(s);
  for (size_t j = 0; j < layers_.size(); ++j) {
    // Leaving the loop still runs the final layer, so a cancelled call returns a tensor of the
    // usual shape built from a partly processed state. The caller has to check for the cancel
    // itself.
    if (core::Cancellation::isCancelled()) break;
    s = block(config_, layers_[j], s, c, cos, sin);
    if (trace) trace->states["layer" + twoDigits(static_cast<int64_t>(j)) + "_out"] = s;
    core::eval(s);
  }

  const at::Tensor scale = (*finalAdaln_)(at::silu(c)) + 1;
  // Starting at Lc and taking N rows drops the text in front and the image padding behind.
  const at::Tensor y = (*finalLinear_)(core::layerNorm(s.narrow(0, Lc, N), {}, {}, 1e-6f) * scale);
  // Undoes the patching: the permute yields [C, h, p, w, p], whose neighbouring axes then merge
  // into H and W.
  const at::Tensor out = y.reshape({h, w, p, p, C}).permute({4, 0, 2, 1, 3}).reshape({C, H, W});
  return (-out).reshape(latent.sizes());
}

// The constructor requires this norm's length to equal the input width of the text projection, so
// the length alone tells the accepted width.
std::optional<int64_t> ZImageTransformer::textWidth(const std::string& checkpointPath) {
  return core::Checkpoint::storedLength(checkpointPath, "cap_embedder.0.weight");
}

}  // namespace zimage

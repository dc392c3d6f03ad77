/*
 * Runs a two-level autoregressive audio model: a global transformer with rotary positions, and a
 * depth transformer that adds position rows read from the checkpoint. The constructor loads the
 * weights and takes widths and head counts from their shapes. A caller tokenizes, makes a cache
 * and calls prefill, which sends a conditional and an unconditional row through forward; further
 * forward calls append positions. depthStep works the same way on its own cache. Both write keys
 * and values from cache.length on, then advance it and return the normed last position. The
 * inference methods are const, so the changing state sits in the caches.
 */
#include "MiniMaxMusic/Music3AR.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "MiniMaxMusic/Music3Error.hpp"
#include "MiniMaxMusic/Music3Prompt.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/HeadNormRope.hpp"
#include "VelmoraCore/Compute/HugePages.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace music3 {
namespace {

using core::LoadError;
std::string str(int64_t v) { return std::to_string(v); }

at::Tensor bf16(const core::Checkpoint& ck, const std::string& name) {
  return ck.tensor(name).to(at::kBFloat16);
}

// A norm's weight: its bfloat16 values, held as float32 so that no call widens them again.
at::Tensor normWeight(const core::Checkpoint& ck, const std::string& name) { return bf16(ck, name).to(at::kFloat); }

core::LinearPtr linear(const core::Checkpoint& ck, const std::string& name, core::Int8Storage storage) {
  return ck.linear(name, at::kBFloat16, storage, false);
}

// The layers of a stack with what readLayer takes of each; the global layers also hold head norms.
int64_t countLayers(const core::Checkpoint& ck, const std::string& stack, bool headNorms) {
  std::vector<std::string> needs{"input_layernorm.weight", "post_attention_layernorm.weight",
                                 "self_attn.qkv_proj.weight", "self_attn.o_proj.weight", "mlp.gate_up_proj.weight",
                                 "mlp.down_proj.weight"};
  // A global stack is counted with its head norms as required keys too; the depth stack has none,
  // so asking for them there would be wrong.
  if (headNorms) needs.insert(needs.end(), {"self_attn.q_norm.weight", "self_attn.k_norm.weight"});
  return core::numberedStack(ck, stack, needs);
}

void expectWidth(const at::Tensor& t, int64_t width, const std::string& name) {
  // Tests the number of dimensions as well as the length, so a [1, width] tensor is refused
  // although its count fits.
  if (t.dim() != 1 || t.size(0) != width)
    throw LoadError::unsupported(name + " has " + str(t.numel()) + " values; expected " + str(width));
}

void expectLinear(const core::LinearPtr& layer, int64_t in, int64_t out, const std::string& name) {
  if (layer->inFeatures() != in || layer->outFeatures() != out) {
    throw LoadError::unsupported(name + " maps " + str(layer->inFeatures()) + " to " +
                                 str(layer->outFeatures()) + "; expected " + str(in) + " to " + str(out));
  }
}

void expectMLP(const core::LinearPtr& gateUp, const core::LinearPtr& down, int64_t hidden, const std::string& p) {
  // The feed-forward width is not fixed: it is whatever down takes in, and gateUp must give twice
  // that, one half for the gate and one for the values.
  if (gateUp->inFeatures() != hidden || gateUp->outFeatures() != 2 * down->inFeatures() || down->outFeatures() != hidden) {
    throw LoadError::unsupported(p + "mlp: gate_up_proj and down_proj do not match a width of " + str(hidden));
  }
}

void expectRows(const at::Tensor& t, int64_t rows, int64_t width, const std::string& name) {
  // Extra rows are accepted, while the width must match exactly. Ids are checked against the real
  // row count later, in embedRows.
  if (t.dim() != 2 || t.size(0) < rows || t.size(1) != width) {
    throw LoadError::unsupported(name + " is " + (t.dim() == 2 ? str(t.size(0)) + "x" + str(t.size(1)) : "not a table") +
                                 "; needs at least " + str(rows) + " rows of " + str(width));
  }
}

// The arrays a product with the layer streams in full on every decoded token.
void streamFromHugePages(const core::LinearPtr& layer) {
  // Layers of other kinds are left as they are.
  if (const auto* q = dynamic_cast<const core::Int8Linear*>(layer.get())) {
    for (const at::Tensor& t : {q->packedCodes(), q->qweight(), q->dense()}) core::backWithHugePages(t);
  } else if (const auto* d = dynamic_cast<const core::DenseLinear*>(layer.get())) {
    core::backWithHugePages(d->weight());
  }
}

// One global or depth layer under `p`, read in its key order and checked: the norms (and a
// global layer's head norms of `headDim` values), the projections, then `checkQKV` between the
// width checks and those of o and the MLP.
template <typename Layer>
Layer readLayer(const core::Checkpoint& ck, const std::string& p, core::Int8Storage storage, int64_t hidden,
                int64_t headDim, const std::function<void(const Layer&)>& checkQKV) {
  // True when the layer type has a qNorm member. This is settled at compile time, so the head norm
  // code is not compiled for a type without those fields.
  constexpr bool headNorms = requires(Layer l) { l.qNorm; };
  Layer l;
  l.inputNorm = normWeight(ck, p + "input_layernorm.weight");
  l.postNorm = normWeight(ck, p + "post_attention_layernorm.weight");
  if constexpr (headNorms) {
    l.qNorm = normWeight(ck, p + "self_attn.q_norm.weight");
    l.kNorm = normWeight(ck, p + "self_attn.k_norm.weight");
  }
  l.qkv = linear(ck, p + "self_attn.qkv_proj", storage);
  l.o = linear(ck, p + "self_attn.o_proj", storage);
  l.gateUp = linear(ck, p + "mlp.gate_up_proj", storage);
  l.down = linear(ck, p + "mlp.down_proj", storage);
  expectWidth(l.inputNorm, hidden, p + "input_layernorm.weight");
  expectWidth(l.postNorm, hidden, p + "post_attention_layernorm.weight");
  if constexpr (headNorms) {
    expectWidth(l.qNorm, headDim, p + "self_attn.q_norm.weight");
    expectWidth(l.kNorm, headDim, p + "self_attn.k_norm.weight");
  }
  // Runs before the checks of o and the MLP, and for the first global layer it also sets kvHeads.
  checkQKV(l);
  expectLinear(l.o, hidden, hidden, p + "self_attn.o_proj");
  expectMLP(l.gateUp, l.down, hidden, p);
  return l;
}

}  // namespace

Music3AR::Music3AR(const std::string& checkpointPath, core::Int8Storage storageMode) : storage(storageMode) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    tokenizer = Music3Prompt::tokenizer(ck);
    norm = normWeight(ck, "model.norm.weight");
    // The final norm's length sets the model width, and the shapes read after it are judged
    // against this one number.
    hidden = norm.numel();
    const int64_t globalCount = countLayers(ck, "model.layers", true);
    // Without global layers headDim keeps its initial value.
    if (globalCount > 0) headDim = ck.tensor("model.layers.0.self_attn.q_norm.weight").numel();
    if (hidden % headDim != 0 || hidden % depthHeadDim != 0) {
      throw LoadError::unsupported("model.norm.weight: a hidden width of " + str(hidden) +
                                   " is not a whole number of heads of " + str(headDim) + " and " +
                                   str(depthHeadDim));
    }
    heads = hidden / headDim;
    depthHeads = hidden / depthHeadDim;
    for (int64_t i = 0; i < globalCount; ++i) {
      const std::string p = "model.layers." + str(i) + ".";
      layers.push_back(readLayer<Layer>(ck, p, storage, hidden, headDim, [&](const Layer& l) {
        // What is left after the queries is shared evenly by keys and values. With hidden = 2048,
        // headDim = 128 and 3072 outputs, kvWidth is 1024 and kvHeads 4, which serve 16 query
        // heads in groups of 4.
        const int64_t kvWidth = l.qkv->outFeatures() - hidden;
        if (i == 0) kvHeads = kvWidth / (2 * headDim);
        // kvHeads < 1 is tested before the remainder, which would otherwise divide by zero.
        // Multiplying back catches a width that the division rounded down, and layers after the
        // first must match its kvHeads.
        if (l.qkv->inFeatures() != hidden || kvHeads < 1 || kvWidth != 2 * kvHeads * headDim || heads % kvHeads != 0) {
          throw LoadError::unsupported(p + "self_attn.qkv_proj has " + str(l.qkv->outFeatures()) +
                                       " outputs: not " + str(heads) + " query heads sharing whole key/value heads");
        }
      }));
    }
    embedPrefill = bf16(ck, "model.embed_tokens_prefill.weight");
    embedAudio = bf16(ck, "model.embed_tokens_audio.weight");
    extraEmbedding = bf16(ck, "model.audio_extra_embedding.weight");
    lmHead = linear(ck, "model.lm_head_pruned", storage);
    projection = linear(ck, "model.audio_decoder.projection", storage);
    posEmbedding = bf16(ck, "model.audio_decoder.pos_embedding.weight");
    // One head fewer than there are codebooks, because lmHead scores the c0Vocab ids and these
    // heads score audioVocab ids each.
    for (int k = 0; k < codebooks - 1; ++k)
      audioHeads.push_back(linear(ck, "model.audio_decoder.audio_heads." + str(k), storage));
    expectRows(embedPrefill, 1, hidden, "model.embed_tokens_prefill.weight");
    // One row fewer than lmHead has outputs is enough, so the highest id that lmHead scores may
    // have no row here.
    expectRows(embedAudio, c0Vocab - 1, hidden, "model.embed_tokens_audio.weight");
    // One run of audioVocab rows for each codebook after the first.
    expectRows(extraEmbedding, (codebooks - 1) * audioVocab, hidden, "model.audio_extra_embedding.weight");
    expectRows(posEmbedding, codebooks, hidden, "model.audio_decoder.pos_embedding.weight");
    expectLinear(lmHead, hidden, c0Vocab, "model.lm_head_pruned");
    expectLinear(projection, hidden, hidden, "model.audio_decoder.projection");
    for (int k = 0; k < codebooks - 1; ++k)
      expectLinear(audioHeads[k], hidden, audioVocab, "model.audio_decoder.audio_heads." + str(k));
    const int64_t depthCount = countLayers(ck, "model.audio_decoder.layers", false);
    for (int64_t j = 0; j < depthCount; ++j) {
      const std::string p = "model.audio_decoder.layers." + str(j) + ".";
      depthLayers.push_back(readLayer<DepthLayer>(ck, p, storage, hidden, 0, [&](const DepthLayer& l) {
        // No heads are shared in the depth layers: queries, keys and values are hidden columns
        // each, which depthStep relies on when it cuts the output into thirds.
        expectLinear(l.qkv, hidden, 3 * hidden, p + "self_attn.qkv_proj");
      }));
    }
    depthNorm = normWeight(ck, "model.audio_decoder.norm.weight");
    // hidden was taken from this tensor's own count, so what this can still catch is a norm that
    // is not one-dimensional.
    expectWidth(norm, hidden, "model.norm.weight");
    expectWidth(depthNorm, hidden, "model.audio_decoder.norm.weight");
    std::vector<at::Tensor> resident{norm, embedPrefill, embedAudio, extraEmbedding, posEmbedding, depthNorm};
    for (const auto& l : layers) {
      resident.push_back(l.inputNorm);
      resident.push_back(l.postNorm);
    }
    core::materialize(resident);
    for (const auto& l : layers)
      for (const auto* p : {&l.qkv, &l.o, &l.gateUp, &l.down}) streamFromHugePages(*p);
    for (const auto& l : depthLayers)
      for (const auto* p : {&l.qkv, &l.o, &l.gateUp, &l.down}) streamFromHugePages(*p);
    for (const auto& head : audioHeads) streamFromHugePages(head);
    streamFromHugePages(lmHead);
    streamFromHugePages(projection);
  });
}

std::vector<int64_t> Music3AR::tokenize(const std::string& caption, const std::string& lyrics) const {
  std::vector<int64_t> ids = tokenizer->encode(Music3Prompt::build(caption, lyrics));
  // The limit applies to the built prompt, so whatever build adds to the caption and lyrics counts
  // too.
  if (static_cast<int64_t>(ids.size()) > Music3Prompt::maxPromptTokens) {
    throw Music3Error("the prompt has " + str(static_cast<int64_t>(ids.size())) + " tokens; at most " +
                      str(Music3Prompt::maxPromptTokens));
  }
  return ids;
}

// Allocates the full capacity up front, and forward throws rather than growing it. The capacity
// therefore has to cover the prompt and every position decoded after it.
Music3AR::Cache Music3AR::makeCache(int64_t capacity) const {
  Cache cache;
  cache.capacity = capacity;
  auto options = at::TensorOptions().dtype(dtype);
  // Attention reads every filled position on each step, as the products read their weights.
  auto slab = [&] {
    // The batch size is fixed at 2, for the conditional and the unconditional row that prefill
    // stacks.
    at::Tensor t = at::zeros({2, kvHeads, capacity, headDim}, options);
    core::backWithHugePages(t);
    return t;
  };
  for (size_t i = 0; i < layers.size(); ++i) {
    cache.keys.push_back(slab());
    cache.values.push_back(slab());
  }
  return cache;
}

// Gives cos and sin [count, headDim / 2] for positions start to start + count - 1. Starting at the
// filled length lets a single decoded token get the angles it would have had in one long pass.
std::pair<at::Tensor, at::Tensor> Music3AR::rope(int64_t start, int64_t count) const {
  const int64_t half = headDim / 2;
  at::Tensor freqs = at::empty({1, half}, at::kFloat);
  float* f = freqs.data_ptr<float>();
  // With headDim = 128, half is 64, so i = 0 gives 1 and i = 32 gives 1e6^(-0.5) = 0.001.
  for (int64_t i = 0; i < half; ++i) f[i] = static_cast<float>(1.0 / std::pow(1e6, static_cast<double>(i) / half));
  at::Tensor positions = at::arange(start, start + count, at::kFloat).view({count, 1});
  // [count, 1] times [1, half] broadcasts to one row of angles per position.
  at::Tensor angles = positions * freqs;
  return {angles.cos(), angles.sin()};
}

at::Tensor Music3AR::applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  return core::ropeRotateHalf(x, cos, sin);
}

// Applies the gate and the down projection. An int8 layer fed bfloat16 does both in one
// forwardGated call; any other pairing goes through swiGLU and then the layer. The w8a8 mode
// changes the last argument on both paths, so a change to one has to be mirrored in the other.
at::Tensor Music3AR::swigluDown(const at::Tensor& y, const core::LinearLayer& down) const {
  const auto* int8 = dynamic_cast<const core::Int8Linear*>(&down);
  const bool w8a8 = int8 && int8->storage() == core::Int8Storage::w8a8;
  if (int8 && y.scalar_type() == at::kBFloat16) return int8->forwardGated(y, !w8a8);
  return down(core::swiGLU(y, at::kBFloat16, w8a8 ? std::nullopt : std::optional<at::ScalarType>(at::kBFloat16)));
}

// Builds the angles itself for a call on one layer. forward uses the other overload, so that its
// layers share one table.
at::Tensor Music3AR::globalAttention(int64_t index, const at::Tensor& qkv, int64_t start, Cache* cache) const {
  auto [cos, sin] = rope(start, qkv.size(1));
  return globalAttention(index, qkv, start, cos, sin, cache);
}

at::Tensor Music3AR::globalAttention(int64_t index, const at::Tensor& qkvIn, int64_t start, const at::Tensor& cos,
                                     const at::Tensor& sin, Cache* cache) const {
  const Layer& l = layers[index];
  const at::Tensor qkv = core::contiguousAs(qkvIn, dtype);
  // The last axis holds hidden query columns, then kvw key and kvw value columns. With hidden =
  // 2048, headDim = 128 and kvHeads = 4, the keys start at column 2048 and the values at 2560.
  const int64_t b = qkv.size(0), t = qkv.size(1), kvw = kvHeads * headDim;
  auto heads4 = [&](int64_t offset, int64_t n) { return qkv.narrow(-1, offset, n * headDim).view({b, t, n, headDim}); };
  // The head norms and rotations go straight to their places, the queries' own array and the
  // cache's next positions for the keys, and the values to theirs in the same pass.
  at::Tensor q = at::empty({b, heads, t, headDim}, qkv.options());
  // With a cache this is a view into it, so the pass below writes the new keys straight into their
  // positions. Without one they get an array of their own.
  at::Tensor newKeys =
      cache ? cache->keys[index].narrow(2, start, t) : at::empty({b, kvHeads, t, headDim}, qkv.options());
  std::vector<core::HeadNormRope> parts{{heads4(0, heads), l.qNorm, q}, {heads4(hidden, kvHeads), l.kNorm, newKeys}};
  const at::Tensor valueHeads = heads4(hidden + kvw, kvHeads);
  at::Tensor keys = newKeys, values;
  if (cache) {
    parts.push_back({valueHeads, {}, cache->values[index].narrow(2, start, t), false});
    // Attention reads from position 0, not just the new ones, so earlier tokens stay visible.
    // These are views taken before the new positions are filled.
    keys = cache->keys[index].narrow(2, 0, start + t);
    values = cache->values[index].narrow(2, 0, start + t);
  } else {
    values = valueHeads.transpose(1, 2);
  }
  // Has to run before attention: q and the new cache positions hold no valid values until this
  // pass has written them.
  core::rmsNormRopeInto(parts, eps, cos, sin);
  core::AttentionOptions mask;
  // A single new position may see itself and everything before it, so it needs no mask; a longer
  // run must be kept from looking ahead.
  mask.kind = t > 1 ? core::AttentionMask::causal : core::AttentionMask::none;
  at::Tensor a = core::scaledDotProductAttention(q, keys, values, 1.0f / std::sqrt(static_cast<float>(headDim)), mask);
  return a.transpose(1, 2).reshape({b, t, hidden});
}

at::Tensor Music3AR::forward(const at::Tensor& input, Cache& cache, Trace* trace) const {
  const int64_t t = input.size(1), c = cache.length;
  // Checked before any layer runs, so a call that doesn't fit leaves the cache untouched.
  if (c + t > cache.capacity) {
    throw Music3Error("the key/value cache holds " + str(cache.capacity) + " positions; " + str(c) +
                      " are filled and " + str(t) + " more do not fit");
  }
  at::Tensor x = input.to(dtype);
  // Computed once per call, as the positions are the same in every layer.
  auto [cos, sin] = rope(c, t);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    at::Tensor a = globalAttention(static_cast<int64_t>(i), (*l.qkv)(core::rmsNorm(x, l.inputNorm, eps)), c, cos, sin,
                                   &cache);
    x = x + (*l.o)(a);
    x = x + swigluDown((*l.gateUp)(core::rmsNorm(x, l.postNorm, eps)), *l.down);
    if (trace) trace->layers[static_cast<int64_t>(i)] = x;
  }
  // Advanced after the last layer, because all layers write at the same start c. If a layer
  // throws, the length still names the old end, and a repeated call overwrites the partial
  // entries.
  cache.length = c + t;
  // Just the last position predicts the next token, so the rest is dropped before the norm and the
  // result is [batch, hidden].
  return core::rmsNorm(x.select(1, t - 1), norm, eps);
}

// Checks the ids first so that a bad one is reported with the table's name. One bad id throws
// before any row is read.
at::Tensor Music3AR::embedRows(const at::Tensor& table, const std::vector<int64_t>& rows, const char* name) const {
  for (int64_t id : rows) {
    if (id < 0 || id >= table.size(0))
      throw Music3Error("id " + str(id) + " is beyond the " + str(table.size(0)) + " rows of " + name);
  }
  return table.index_select(0, at::tensor(rows, at::kLong));
}

at::Tensor Music3AR::prefill(const std::vector<int64_t>& ids, Cache& cache, Trace* trace) const {
  // Both lists must have the same length, since stacking needs equal shapes. The conditional
  // prompt becomes batch row 0 and the unconditional one row 1.
  auto [cond, uncond] = promptPair(ids);
  at::Tensor x = at::stack({embedRows(embedPrefill, cond, "model.embed_tokens_prefill.weight"),
                            embedRows(embedPrefill, uncond, "model.embed_tokens_prefill.weight")});
  return forward(x, cache, trace);
}

// Runs a whole sequence at once by giving depthStep a new cache of exactly its length, and returns
// the last position. Nothing is kept, so a caller that decodes step by step should hold a
// DepthCache instead.
at::Tensor Music3AR::depth(const at::Tensor& input) const {
  const int64_t l = input.size(1);
  if (l < 1 || l > posEmbedding.size(0)) {
    throw Music3Error("the depth decoder takes 1 to " + str(posEmbedding.size(0)) + " positions (rows of "
                      "model.audio_decoder.pos_embedding.weight), not " + str(l));
  }
  DepthCache cache = makeDepthCache(input.size(0), l);
  return depthStep(input, cache);
}

Music3AR::DepthCache Music3AR::makeDepthCache(int64_t batch, int64_t capacity) const {
  DepthCache cache;
  // Cut down to the rows of the position table: with 8 rows, a request for 20 gives 8, and
  // depthStep then throws on a ninth position.
  cache.capacity = std::min(capacity, posEmbedding.size(0));
  // Positions are written before they are read, so the arrays need no zeros.
  auto options = at::TensorOptions().dtype(dtype);
  for (size_t j = 0; j < depthLayers.size(); ++j) {
    cache.keys.push_back(at::empty({batch, depthHeads, cache.capacity, depthHeadDim}, options));
    cache.values.push_back(at::empty({batch, depthHeads, cache.capacity, depthHeadDim}, options));
  }
  return cache;
}

at::Tensor Music3AR::depthStep(const at::Tensor& input, DepthCache& cache) const {
  const int64_t b = input.size(0), t = input.size(1), c = cache.length;
  // An empty input is refused as well, because there would be no last position to return.
  if (t < 1 || c + t > cache.capacity) {
    throw Music3Error("the depth decoder holds " + str(cache.capacity) + " positions (rows of "
                      "model.audio_decoder.pos_embedding.weight); " + str(c) + " are filled and " + str(t) +
                      " more do not fit");
  }
  // Position rows follow the filled length: with 3 positions filled, a single new one gets row 3.
  // These stand in for the rotation used in the global layers.
  at::Tensor h = input.to(dtype) + posEmbedding.narrow(0, c, t);
  core::AttentionOptions mask;
  mask.kind = t > 1 ? core::AttentionMask::causal : core::AttentionMask::none;
  const float scale = 1.0f / std::sqrt(static_cast<float>(depthHeadDim));
  for (size_t j = 0; j < depthLayers.size(); ++j) {
    const DepthLayer& layer = depthLayers[j];
    at::Tensor qkv = (*layer.qkv)(core::rmsNorm(h, layer.inputNorm, eps));
    // Part 0 is the queries, 1 the keys and 2 the values, each cut into [b, depthHeads, t,
    // depthHeadDim] to match the cache.
    auto part = [&](int64_t i) {
      return qkv.narrow(-1, i * hidden, hidden).reshape({b, t, depthHeads, depthHeadDim}).transpose(1, 2);
    };
    // Keys and values are stored before attention reads the range 0 to c + t, which includes the
    // new positions.
    cache.keys[j].narrow(2, c, t).copy_(part(1));
    cache.values[j].narrow(2, c, t).copy_(part(2));
    at::Tensor a = core::scaledDotProductAttention(part(0), cache.keys[j].narrow(2, 0, c + t),
                                                   cache.values[j].narrow(2, 0, c + t), scale, mask);
    h = h + (*layer.o)(a.transpose(1, 2).reshape({b, t, hidden}));
    h = h + swigluDown((*layer.gateUp)(core::rmsNorm(h, layer.postNorm, eps)), *layer.down);
  }
  // As in forward, the length moves once, after every layer has written at c.
  cache.length = c + t;
  return core::rmsNorm(h.select(1, t - 1), depthNorm, eps);
}

}  // namespace music3

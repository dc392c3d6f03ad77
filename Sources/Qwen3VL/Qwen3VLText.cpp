/*
 * Runs the Qwen3-VL text layers over embedded tokens, with layer weights either held in memory or
 * read again from a checkpoint path as each layer comes up. The constructor settles what both ways
 * need: checked settings, the embedding, an optional final norm, the layer count and the head
 * counts. The call operator then checks shapes, builds one rotary table and passes the hidden
 * state through runLayer for each layer, where deepstack rows are added. It returns the state
 * before the final norm, which callers apply through finalNorm.
 */
#include "Qwen3VL/Qwen3VLText.hpp"

#include <stdexcept>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace qwen3vl {
namespace {

std::string layerPrefix(int64_t index) {
  // The trailing dot keeps layer 1's prefix from matching layers 10 and up.
  return "model.layers." + std::to_string(index) + ".";
}

// The initializer list sends the config through here, so config_ holds a positive headDim by the
// time the head counts divide by it. The width must be even because rotary embedding turns
// channels in pairs.
Qwen3VLText::Config checked(Qwen3VLText::Config config) {
  if (config.headDim <= 0 || config.headDim % 2 != 0) {
    throw std::invalid_argument("Qwen3-VL text: headDim must be even and positive, got " +
                                std::to_string(config.headDim));
  }
  if (config.mropeSections.size() < 3) {
    throw std::invalid_argument("Qwen3-VL text: mropeSections needs three entries (temporal, "
                                "height, width), got " +
                                std::to_string(config.mropeSections.size()));
  }
  return config;
}

// Output rows of a projection, from the stored weight's shape when there is one.
int64_t outputRows(const core::Checkpoint& checkpoint, const std::string& name,
                   at::ScalarType dtype, core::Int8Storage storage) {
  // Reading the stored shape avoids building a whole projection just to count its rows. With
  // lowRank set, or with no plain weight under that name, the built layer is asked instead.
  if (!checkpoint.lowRank && checkpoint.has(name + ".weight")) {
    return checkpoint.shape(name + ".weight").at(0);
  }
  return checkpoint.linear(name, dtype, storage)->outFeatures();
}

// Zero rows need their own test: they would pass the remainder check and give zero heads, which
// takeHeadCounts uses as a divisor. At width 128, 4096 rows make 32 heads.
int64_t headCount(const core::Checkpoint& checkpoint, const std::string& name, int64_t rows,
                  int64_t headDim) {
  if (rows <= 0 || rows % headDim != 0) {
    throw core::LoadError::unsupported(checkpoint.prefix() + name + ": " + std::to_string(rows) +
                                       " output rows are not a whole number of heads of width " +
                                       std::to_string(headDim));
  }
  return rows / headDim;
}

// Names are relative to the checkpoint's prefix, which is put back here so that the message shows
// the full key.
void expectFeatures(const core::Checkpoint& checkpoint, const std::string& name, const char* side,
                    int64_t got, int64_t want) {
  if (got != want) {
    throw core::LoadError::unsupported(checkpoint.prefix() + name + ": " + std::to_string(got) +
                                       " " + side + " features, expected " + std::to_string(want));
  }
}

// A wrong length is reported at load time with its key and shape, ahead of the cast and of any use
// in a norm.
at::Tensor normWeight(const core::Checkpoint& checkpoint, const std::string& key, int64_t width,
                      at::ScalarType dtype) {
  at::Tensor w = checkpoint.tensor(key);
  if (w.dim() != 1 || w.size(0) != width) {
    throw core::LoadError::unsupported(checkpoint.prefix() + key + ": shape " +
                                       core::shapeText(w) + ", expected [" +
                                       std::to_string(width) + "]");
  }
  return w.to(dtype);
}

}  // namespace

// Takes the hidden width from the length of the stored final norm, so a caller can learn it from a
// path without constructing the model.
std::optional<int64_t> Qwen3VLText::width(const std::string& checkpointPath) {
  return core::Checkpoint::storedLength(checkpointPath, "model.norm.weight");
}

Qwen3VLText::Qwen3VLText(const core::Checkpoint& checkpoint, Config config, at::ScalarType dtype,
                         core::Int8Storage storage, std::optional<std::string> streamFrom)
    : config_(checked(std::move(config))),
      dtype_(dtype),
      storage_(storage),
      embedTokens_(checkpoint, "model.embed_tokens"),
      normKey_(checkpoint.prefix() + "model.norm.weight") {
  // A checkpoint without the final norm still loads. Only finalNorm needs the weight, and it
  // throws with normKey_ when there is none.
  if (auto norm = checkpoint.optionalTensor("model.norm.weight")) norm_ = norm->to(dtype_);
  streamCount_ = core::numberedStack(
      checkpoint, "model.layers",
      {"input_layernorm.weight", "post_attention_layernorm.weight", "self_attn.q_proj.weight", "self_attn.k_proj.weight",
       "self_attn.v_proj.weight", "self_attn.o_proj.weight", "self_attn.q_norm.weight", "self_attn.k_norm.weight",
       "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight"});
  // Must come before any loadLayer call, which checks projection widths against these counts. With
  // no layers there is no layer 0 to read, and the configured counts stay.
  if (streamCount_ > 0) takeHeadCounts(checkpoint);
  streamPath_ = std::move(streamFrom);
  // When streaming, layers_ stays empty and loadLayer runs during a pass, so a badly shaped later
  // layer throws then and not here.
  if (streamPath_) return;
  layers_.reserve(static_cast<size_t>(streamCount_));
  for (int64_t i = 0; i < streamCount_; ++i) layers_.push_back(loadLayer(checkpoint, i));
}

// Replaces the configured heads and kvHeads with counts from layer 0's query and key projections.
// Later layers are not asked for theirs; loadLayer holds them to the same widths.
void Qwen3VLText::takeHeadCounts(const core::Checkpoint& checkpoint) {
  const std::string q = layerPrefix(0) + "self_attn.q_proj";
  const std::string k = layerPrefix(0) + "self_attn.k_proj";
  const int64_t d = config_.headDim;
  const int64_t heads = headCount(checkpoint, q, outputRows(checkpoint, q, dtype_, storage_), d);
  const int64_t kvHeads = headCount(checkpoint, k, outputRows(checkpoint, k, dtype_, storage_), d);
  // Each key/value head serves a whole group of query heads: 32 and 8 make groups of 4, while 32
  // and 12 are refused.
  if (heads % kvHeads != 0) {
    throw core::LoadError::unsupported(checkpoint.prefix() + layerPrefix(0) + "self_attn: " +
                                       std::to_string(heads) + " query heads cannot share " +
                                       std::to_string(kvHeads) + " key/value heads");
  }
  config_.heads = heads;
  config_.kvHeads = kvHeads;
}

// Reads one layer and checks that its projections fit together, so a mismatch is reported by key
// instead of failing inside a matrix product. Both the constructor and the streamed pass build
// their layers here.
Qwen3VLText::Layer Qwen3VLText::loadLayer(const core::Checkpoint& checkpoint, int64_t index) const {
  const std::string p = layerPrefix(index);
  const int64_t width = hidden();
  const int64_t d = config_.headDim;
  const auto linear = [&](const std::string& name) {
    return checkpoint.linear(p + name, dtype_, storage_, false);
  };
  Layer layer;
  layer.inputNorm = normWeight(checkpoint, p + "input_layernorm.weight", width, dtype_);
  layer.postNorm = normWeight(checkpoint, p + "post_attention_layernorm.weight", width, dtype_);
  layer.q = linear("self_attn.q_proj");
  layer.k = linear("self_attn.k_proj");
  layer.v = linear("self_attn.v_proj");
  layer.o = linear("self_attn.o_proj");
  layer.qNorm = normWeight(checkpoint, p + "self_attn.q_norm.weight", d, dtype_);
  layer.kNorm = normWeight(checkpoint, p + "self_attn.k_norm.weight", d, dtype_);
  layer.gate = linear("mlp.gate_proj");
  layer.up = linear("mlp.up_proj");
  layer.down = linear("mlp.down_proj");

  // With 32 query heads, 8 key/value heads and d = 128, q's output and o's input are 4096 wide,
  // while the outputs of k and v are 1024.
  const int64_t qWidth = config_.heads * d, kvWidth = config_.kvHeads * d;
  const std::pair<const char*, const core::LinearLayer*> readers[] = {
      {"self_attn.q_proj", layer.q.get()}, {"self_attn.k_proj", layer.k.get()},
      {"self_attn.v_proj", layer.v.get()}, {"mlp.gate_proj", layer.gate.get()},
      {"mlp.up_proj", layer.up.get()}};
  for (const auto& [name, in] : readers) {
    expectFeatures(checkpoint, p + name, "input", in->inFeatures(), width);
  }
  expectFeatures(checkpoint, p + "self_attn.q_proj", "output", layer.q->outFeatures(), qWidth);
  expectFeatures(checkpoint, p + "self_attn.k_proj", "output", layer.k->outFeatures(), kvWidth);
  expectFeatures(checkpoint, p + "self_attn.v_proj", "output", layer.v->outFeatures(), kvWidth);
  expectFeatures(checkpoint, p + "self_attn.o_proj", "input", layer.o->inFeatures(), qWidth);
  expectFeatures(checkpoint, p + "self_attn.o_proj", "output", layer.o->outFeatures(), width);
  // No setting gives the MLP's inner width: the gate's output decides it, and up and down have to
  // match.
  expectFeatures(checkpoint, p + "mlp.up_proj", "output", layer.up->outFeatures(),
                 layer.gate->outFeatures());
  expectFeatures(checkpoint, p + "mlp.down_proj", "input", layer.down->inFeatures(),
                 layer.gate->outFeatures());
  expectFeatures(checkpoint, p + "mlp.down_proj", "output", layer.down->outFeatures(), width);
  return layer;
}

at::Tensor Qwen3VLText::embed(const std::vector<int64_t>& ids) const {
  return embedTokens_.lookup(ids);
}

at::Tensor Qwen3VLText::finalNorm(const at::Tensor& x) const {
  if (!norm_) throw core::LoadError::missing(normKey_);
  return core::rmsNorm(x.to(dtype_), *norm_, config_.eps);
}

at::Tensor Qwen3VLText::operator()(const at::Tensor& x, const std::optional<at::Tensor>& positions,
                                   const std::optional<at::Tensor>& visualRows,
                                   const std::vector<at::Tensor>& deepstack, Trace* trace) const {
  if (x.dim() != 2 || x.size(1) != hidden()) {
    throw std::invalid_argument("Qwen3-VL text: input " + core::shapeText(x) + ", expected [n, " +
                                std::to_string(hidden()) + "]");
  }
  const int64_t n = x.size(0);
  at::Tensor pos;
  if (positions) {
    if (positions->dim() != 2 || positions->size(0) != 3 || positions->size(1) != n) {
      throw std::invalid_argument("Qwen3-VL text: positions " + core::shapeText(*positions) +
                                  ", expected [3, " + std::to_string(n) + "]");
    }
    pos = positions->to(at::kFloat);
  } else {
    // Without positions all three axes carry the plain token index, as for text without images.
    // expand repeats one row without copying it, so pos must not be written in place.
    pos = at::arange(n, at::kFloat).unsqueeze(0).expand({3, n});
  }
  const auto [cos, sin] = ropeTable(config_, pos, dtype_);
  at::Tensor h = x.to(dtype_);

  if (!streamPath_) {
    for (int64_t i = 0; i < layerCount(); ++i) {
      // A cancelled pass returns the state reached so far without an error, so callers have to
      // check the flag to tell it from a full result.
      if (core::Cancellation::isCancelled()) return h;
      h = runLayer(layers_[static_cast<size_t>(i)], i, h, cos, sin, visualRows, deepstack, trace);
    }
    return h;
  }
  // Each streamed pass opens the path anew, so the file has to stay readable for as long as this
  // object is used.
  core::Checkpoint fresh(*streamPath_);
  for (int64_t i = 0; i < streamCount_; ++i) {
    if (core::Cancellation::isCancelled()) return h;
    h = runLayer(loadLayer(fresh, i), i, h, cos, sin, visualRows, deepstack, trace);
    // The layer built for the call above was a temporary and is already destroyed, so no Layer
    // here still refers to these tensors.
    fresh.forget(layerPrefix(i));
  }
  return h;
}

// Takes h by value, so reassigning it leaves the caller's handle alone until the result is
// assigned back.
at::Tensor Qwen3VLText::runLayer(const Layer& layer, int64_t index, at::Tensor h,
                                 const at::Tensor& cos, const at::Tensor& sin,
                                 const std::optional<at::Tensor>& visualRows,
                                 const std::vector<at::Tensor>& deepstack, Trace* trace) const {
  h = block(config_, layer, h, cos, sin);
  // Recorded before the deepstack add, so the trace shows the block's own output. Only indices
  // listed in keep are stored, which limits how many hidden states stay alive.
  if (trace && trace->keep.count(index)) trace->layers[index] = h;
  // Entry i belongs to layer i: three entries change layers 0, 1 and 2, and later layers skip the
  // add. Without visualRows the entries are ignored.
  if (visualRows && index < static_cast<int64_t>(deepstack.size())) {
    const at::Tensor rows = visualRows->to(at::kLong);
    const at::Tensor& add = deepstack[static_cast<size_t>(index)];
    // Rows [4, 5] need an entry of [2, hidden], whose first row is added to token 4. Unchecked, a
    // one-row entry would broadcast over all the visual tokens. The indices should be distinct,
    // because index_put replaces here and does not accumulate.
    if (add.dim() != 2 || add.size(0) != rows.numel() || add.size(1) != hidden()) {
      throw std::invalid_argument("Qwen3-VL text: deepstack entry " + std::to_string(index) +
                                  " " + core::shapeText(add) + " for " +
                                  std::to_string(rows.numel()) + " visual rows of width " +
                                  std::to_string(hidden()));
    }
    // Out of place: the trace may hold this layer's output.
    h = h.index_put({rows}, h.index_select(0, rows) + add.to(dtype_));
  }
  core::eval(h);
  return h;
}

}  // namespace qwen3vl

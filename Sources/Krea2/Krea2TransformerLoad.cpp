/*
 * Builds the transformer from a checkpoint and checks shapes as it goes. A loader reads layers,
 * norms and whole blocks by name prefix and compares their sizes with the width its caller passes.
 * The constructor takes widths and counts from the tensors it reads first and holds later tensors
 * to them, so the order of the reads matters. Patch size, head width, tap count and rotary axes
 * are not derived; they come from the given config, and a checkpoint that contradicts them is
 * refused with a load error.
 */
#include <algorithm>
#include <string>

#include "Krea2/Krea2Transformer.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace krea2 {
namespace {

// Keeps a reference to the checkpoint, so it must not outlive it; the constructor uses one as a
// local while loading.
class Loader {
 public:
  Loader(const core::Checkpoint& ckpt, core::Int8Storage storage, at::ScalarType dtype,
         int64_t headDim)
      : ckpt_(ckpt), storage_(storage), dtype_(dtype), headDim_(headDim) {}

  core::LinearPtr linear(const std::string& name) const {
    return ckpt_.linear(name, dtype_, storage_, false);
  }
  at::Tensor tensor(const std::string& name) const {
    return ckpt_.tensor(name).to(dtype_).contiguous();
  }
  // The stored offset from 1, kept as 1 + scale in float32.
  at::Tensor norm(const std::string& name) const {
    // Adding the 1 at load time lets the forward pass use the weight as it is; a stored 0 becomes
    // a factor of 1.
    return (ckpt_.tensor(name + ".scale").to(at::kFloat) + 1.0f).contiguous();
  }
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw core::LoadError::unsupported(ckpt_.prefix() + key + ": " + what);
  }
  void requireWidth(const std::string& key, int64_t got, int64_t want, const std::string& what) const {
    core::requireWidth(ckpt_, key, got, want, what);
  }

  // Head counts from the projection rows; query heads share key/value heads in equal groups.
  Krea2Transformer::Attention attention(const std::string& p, int64_t width) const {
    Krea2Transformer::Attention a;
    a.wq = linear(p + ".wq");
    a.wk = linear(p + ".wk");
    a.wv = linear(p + ".wv");
    a.gate = linear(p + ".gate");
    a.wo = linear(p + ".wo");
    a.qNorm = norm(p + ".qknorm.qnorm");
    a.kNorm = norm(p + ".qknorm.knorm");
    // The rows must divide evenly for the head counts below to be exact: at head width 128, 6144
    // rows give 48 heads and 1536 give 12.
    for (const auto& [key, layer] : {std::pair{p + ".wq", a.wq}, std::pair{p + ".wk", a.wk}}) {
      if (layer->outFeatures() % headDim_ != 0) {
        fail(key, std::to_string(layer->outFeatures()) + " rows are not a multiple of the head width " +
                      std::to_string(headDim_));
      }
      requireWidth(key, layer->inFeatures(), width, "input features");
    }
    a.heads = a.wq->outFeatures() / headDim_;
    a.kvHeads = a.wk->outFeatures() / headDim_;
    // Zero is tested first because a remainder by zero is undefined. 48 query heads over 12
    // key/value heads pass, in groups of four; 48 over 10 fail.
    if (a.kvHeads == 0 || a.heads % a.kvHeads != 0) {
      fail(p + ".wk", std::to_string(a.heads) + " query heads are not a multiple of " +
                          std::to_string(a.kvHeads) + " key/value heads");
    }
    // Values are reshaped with the key head count, so wv must match wk. The gate multiplies the
    // joined query heads and wo reads them, so both follow wq.
    requireWidth(p + ".wv", a.wv->outFeatures(), a.wk->outFeatures(), "outputs");
    requireWidth(p + ".gate", a.gate->outFeatures(), a.wq->outFeatures(), "outputs");
    requireWidth(p + ".wo", a.wo->inFeatures(), a.wq->outFeatures(), "input features");
    requireWidth(p + ".wo", a.wo->outFeatures(), width, "outputs");
    requireWidth(p + ".qknorm.qnorm.scale", a.qNorm.numel(), headDim_, "values");
    requireWidth(p + ".qknorm.knorm.scale", a.kNorm.numel(), headDim_, "values");
    return a;
  }
  Krea2Transformer::MLP mlp(const std::string& p, int64_t width) const {
    Krea2Transformer::MLP m{linear(p + ".gate"), linear(p + ".up"), linear(p + ".down")};
    // The input of gate and the output of down meet the block's residual stream, so they must have
    // its width.
    requireWidth(p + ".gate", m.gate->inFeatures(), width, "input features");
    requireWidth(p + ".down", m.down->outFeatures(), width, "outputs");
    return m;
  }
  Krea2Transformer::TextBlock textBlock(const std::string& p, int64_t width) const {
    Krea2Transformer::TextBlock b;
    b.prenorm = norm(p + ".prenorm");
    b.postnorm = norm(p + ".postnorm");
    b.attn = attention(p + ".attn", width);
    b.mlp = mlp(p + ".mlp", width);
    return b;
  }
  Krea2Transformer::Block block(const std::string& p, int64_t width) const {
    Krea2Transformer::Block b;
    // Flattened, so the stored shape does not matter as long as it holds 6 * width values: scale,
    // shift and gain for the attention, then for the MLP.
    b.mod = tensor(p + ".mod.lin").reshape({-1});
    requireWidth(p + ".mod.lin", b.mod.numel(), 6 * width, "values");
    b.prenorm = norm(p + ".prenorm");
    b.postnorm = norm(p + ".postnorm");
    b.attn = attention(p + ".attn", width);
    b.mlp = mlp(p + ".mlp", width);
    return b;
  }

 private:
  const core::Checkpoint& ckpt_;
  core::Int8Storage storage_;
  // Applies to linear layers and plain tensors; norm weights stay in float32 regardless.
  at::ScalarType dtype_;
  int64_t headDim_;
};

// One frequency turns a pair of values, so each axis counts half its width: 32, 48 and 48 give 16
// + 24 + 24 = 64, half of a 128-wide head. A negative axis counts as zero.
int64_t frequencyCount(const Krea2TransformerConfig& config) {
  int64_t n = 0;
  for (int64_t d : config.axes) n += std::max<int64_t>(d / 2, 0);
  return n;
}

}  // namespace

Krea2Transformer::Krea2Transformer(const core::Checkpoint& ckpt, Config config,
                                   core::Int8Storage storage, at::ScalarType dtype)
    : config_(std::move(config)), dtype_(dtype) {
  // Tested before the first tensor is read. A position has three components, so a fourth axis
  // would have nothing to read, and the tables need headDim / 2 columns to cover each pair in a
  // head.
  if (config_.axes.size() > 3 || frequencyCount(config_) != config_.headDim / 2) {
    throw core::LoadError::unsupported(ckpt.path() + ": the rotary axes must be at most three and "
                                       "fill the head width " + std::to_string(config_.headDim));
  }
  const Loader load(ckpt, storage, dtype_, config_.headDim);
  first_ = load.linear("first");
  const int64_t f = first_->outFeatures();
  const int64_t patchArea = config_.patch * config_.patch;
  // A patch row holds channels x patch x patch values: 64 input features over an area of 4 give 16
  // channels.
  if (first_->inFeatures() % patchArea != 0) {
    load.fail("first", std::to_string(first_->inFeatures()) + " input features are not channels x " +
                           std::to_string(patchArea));
  }
  config_.features = f;
  config_.channels = first_->inFeatures() / patchArea;
  tmlp0_ = load.linear("tmlp.0");
  // The layer that reads the timestep features decides how many there are, replacing the
  // configured value.
  config_.timeDim = tmlp0_->inFeatures();
  tmlp2_ = load.linear("tmlp.2");
  load.requireWidth("tmlp.2", tmlp2_->outFeatures(), f, "outputs");
  tproj_ = load.linear("tproj.1");
  // Six parts of width F, which the forward pass adds to each block's own mod.
  load.requireWidth("tproj.1", tproj_->outFeatures(), 6 * f, "outputs");

  const std::string fusion = "txtfusion.";
  // The text width is the tower's hidden width, which the first text norm carries.
  config_.textDim = load.norm(fusion + "layerwise_blocks.0.prenorm").numel();
  // The text path has a fixed two blocks before the projector and two after it, unlike the main
  // stack, whose length is counted.
  for (int i = 0; i < 2; ++i) {
    layerwise_.push_back(load.textBlock(fusion + "layerwise_blocks." + std::to_string(i), config_.textDim));
  }
  config_.textHeads = layerwise_[0].attn.heads;
  projector_ = load.tensor(fusion + "projector.weight");
  // The forward pass transposes this single row to fold the tap axis to size one, so it must hold
  // exactly one weight per tap.
  if (projector_.dim() != 2 || projector_.size(0) != 1 || projector_.size(1) != config_.textTaps) {
    load.fail(fusion + "projector.weight", "shape " + core::shapeText(projector_) + ", expected [1, " +
                                               std::to_string(config_.textTaps) + "]");
  }
  for (int i = 0; i < 2; ++i) {
    refiners_.push_back(load.textBlock(fusion + "refiner_blocks." + std::to_string(i), config_.textDim));
  }
  txtNorm_ = load.norm("txtmlp.0");
  txtmlp1_ = load.linear("txtmlp.1");
  load.requireWidth("txtmlp.1", txtmlp1_->inFeatures(), config_.textDim, "input features");
  txtmlp3_ = load.linear("txtmlp.3");
  load.requireWidth("txtmlp.3", txtmlp3_->outFeatures(), f, "outputs");

  // The list names the tensors that make up one block; the returned count decides how many blocks
  // are loaded and may be zero.
  const int64_t count = core::numberedStack(
      ckpt, "blocks",
      {"mod.lin", "prenorm.scale", "postnorm.scale", "attn.wq.weight", "attn.wk.weight", "attn.wv.weight",
       "attn.gate.weight", "attn.wo.weight", "attn.qknorm.qnorm.scale", "attn.qknorm.knorm.scale", "mlp.gate.weight",
       "mlp.up.weight", "mlp.down.weight"});
  for (int64_t k = 0; k < count; ++k) blocks_.push_back(load.block("blocks." + std::to_string(k), f));
  config_.layers = count;
  // Without blocks the configured head counts stay. Otherwise the first block's counts are
  // reported, while each block's attention keeps and uses its own.
  if (!blocks_.empty()) {
    config_.heads = blocks_[0].attn.heads;
    config_.kvHeads = blocks_[0].attn.kvHeads;
  }
  lastNorm_ = load.norm("last.norm");
  lastLinear_ = load.linear("last.linear");
  // The output must be as wide as an input patch, since the forward pass folds each row back into
  // channels x patch x patch.
  load.requireWidth("last.linear", lastLinear_->outFeatures(), first_->inFeatures(), "outputs");
  lastMod_ = load.tensor("last.modulation.lin");
  // The exact shape is required, not just 2 * F values, because the forward pass adds it to a [1,
  // F] embedding and picks the scale and shift by row.
  if (lastMod_.dim() != 2 || lastMod_.size(0) != 2 || lastMod_.size(1) != f) {
    load.fail("last.modulation.lin", "shape " + core::shapeText(lastMod_) + ", expected [2, " +
                                         std::to_string(f) + "]");
  }
}

std::optional<int64_t> Krea2Transformer::textWidth(const std::string& checkpointPath) {
  // This is the same norm the constructor takes textDim from, so a caller can compare widths
  // before loading.
  return core::Checkpoint::storedLength(checkpointPath, "txtfusion.layerwise_blocks.0.prenorm.scale");
}

}  // namespace krea2

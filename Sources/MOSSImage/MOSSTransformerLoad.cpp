/*
 * Builds the transformer from a checkpoint and rejects tensors whose shapes disagree. The
 * constructor takes the width from the first projection, derives the head count from it, and loads
 * the text blocks, the main blocks and the output head against that width. Both block loaders read
 * config_.dim, so they have to run after it is set. A failed check throws out of the constructor,
 * so no half-built object reaches the caller.
 */
#include <string>

#include "MOSSImage/MOSSTransformer.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace mossimage {
namespace {

// Compares one size and throws an error that names the full key, with the checkpoint's prefix, and
// both numbers.
void require(const core::Checkpoint& ckpt, const std::string& key, int64_t got, int64_t want,
             const std::string& what) {
  if (got != want) {
    throw core::LoadError::unsupported(ckpt.prefix() + key + ": " + std::to_string(got) + " " + what +
                                       ", expected " + std::to_string(want));
  }
}

// Holds the checkpoint by reference, so a Reader must not outlive it; here it lives within one
// loading function.
struct Reader {
  const core::Checkpoint& ckpt;
  core::Int8Storage storage;

  core::LinearPtr linear(const std::string& name) const {
    return ckpt.linear(name, at::kBFloat16, storage, false);
  }
  at::Tensor norm(const std::string& name) const {
    return ckpt.tensor(name + ".weight").to(at::kBFloat16).contiguous();
  }
  // A per-head norm: rounded to bfloat16, held as float32, one value per head channel.
  at::Tensor headNorm(const std::string& name) const {
    at::Tensor w = norm(name).to(at::kFloat);
    require(ckpt, name + ".weight", w.numel(), MOSSTransformer::headDim, "values (the head width)");
    return w;
  }
};

}  // namespace

MOSSTransformer::MOSSTransformer(const core::Checkpoint& ckpt, Config config, core::Int8Storage storage)
    : config_(config) {
  const Reader r{ckpt, storage};
  videoEmbedder_ = r.linear("video_embedder");
  require(ckpt, "video_embedder", videoEmbedder_->inFeatures(), config_.latentChannels, "input features (latent channels)");
  // From here on the checkpoint's width replaces the one passed in, and later checks use it.
  config_.dim = videoEmbedder_->outFeatures();
  if (config_.dim % headDim != 0) {
    throw core::LoadError::unsupported(ckpt.prefix() + "video_embedder: width " + std::to_string(config_.dim) +
                                       " is not a multiple of the head width " + std::to_string(headDim));
  }
  // The division is exact thanks to the check above: a width of 3072 gives 24 heads of 128.
  config_.heads = config_.dim / headDim;
  textProj_ = r.linear("text_embedder.proj");
  require(ckpt, "text_embedder.proj", textProj_->outFeatures(), config_.dim, "outputs");
  loadTextBlocks(ckpt, storage);
  time1_ = r.linear("time_embedding.0");
  // timestepEmbedding gives 256 values, so the first time layer must take as many.
  require(ckpt, "time_embedding.0", time1_->inFeatures(), 256, "input features");
  time2_ = r.linear("time_embedding.2");
  sharedModulation_ = r.linear("shared_block_modulation");
  require(ckpt, "shared_block_modulation", sharedModulation_->outFeatures(), 6 * config_.dim, "outputs");
  loadBlocks(ckpt, storage);
  finalNorm_ = r.norm("final_norm_video");
  require(ckpt, "final_norm_video.weight", finalNorm_.numel(), config_.dim, "values");
  finalLinear_ = r.linear("final_linear_video");
  require(ckpt, "final_linear_video", finalLinear_->outFeatures(), config_.latentChannels, "outputs");
  headModulation_ = r.linear("video_head_modulation");
  // Two rows of the model width, the shift and the scale that operator() applies before the final
  // projection.
  require(ckpt, "video_head_modulation", headModulation_->outFeatures(), 2 * config_.dim, "outputs");
}

void MOSSTransformer::loadTextBlocks(const core::Checkpoint& ckpt, core::Int8Storage storage) {
  const Reader r{ckpt, storage};
  const int64_t count = core::numberedStack(ckpt, "text_embedder.blocks",
                                            {"qkv.weight", "norm1.weight", "norm2.weight", "q_norm.weight",
                                             "k_norm.weight", "proj.weight", "ffn_gate.weight", "ffn_up.weight",
                                             "ffn_down.weight"});
  for (int64_t i = 0; i < count; ++i) {
    const std::string p = "text_embedder.blocks." + std::to_string(i);
    TextBlock b;
    b.norm1 = r.norm(p + ".norm1");
    b.norm2 = r.norm(p + ".norm2");
    b.qNorm = r.headNorm(p + ".q_norm");
    b.kNorm = r.headNorm(p + ".k_norm");
    b.qkv = r.linear(p + ".qkv");
    // attention slices these outputs into query, key and value parts of config_.dim columns each.
    require(ckpt, p + ".qkv", b.qkv->outFeatures(), 3 * config_.dim, "outputs");
    b.proj = r.linear(p + ".proj");
    b.ffnGate = r.linear(p + ".ffn_gate");
    b.ffnUp = r.linear(p + ".ffn_up");
    b.ffnDown = r.linear(p + ".ffn_down");
    textBlocks_.push_back(std::move(b));
  }
}

void MOSSTransformer::loadBlocks(const core::Checkpoint& ckpt, core::Int8Storage storage) {
  const Reader r{ckpt, storage};
  const int64_t count = core::numberedStack(ckpt, "layers",
                                            {"norm1.weight", "norm2.weight", "q_norm.weight", "k_norm.weight",
                                             "proj.o.weight", "proj.ffn_up_gate.weight", "proj.ffn_down.weight"});
  for (int64_t j = 0; j < count; ++j) {
    const std::string p = "layers." + std::to_string(j);
    // The fused projection is not among the keys asked of numberedStack above, so a file with
    // split projections gets this message of its own.
    if (!ckpt.has(p + ".proj.qkv.weight")) {
      throw core::LoadError::unsupported(p + ": separate q/k/v projections (only fused qkv files are supported)");
    }
    Block b;
    b.norm1 = r.norm(p + ".norm1");
    b.norm2 = r.norm(p + ".norm2");
    b.qNorm = r.headNorm(p + ".q_norm");
    b.kNorm = r.headNorm(p + ".k_norm");
    b.qkv = r.linear(p + ".proj.qkv");
    require(ckpt, p + ".proj.qkv", b.qkv->outFeatures(), 3 * config_.dim, "outputs");
    b.o = r.linear(p + ".proj.o");
    b.ffnUpGate = r.linear(p + ".proj.ffn_up_gate");
    // The first block sets the feed-forward width and later ones must match it. The check also
    // catches an odd count: 16385 outputs give 8192, and 2 * 8192 is not 16385. Without main
    // blocks the configured value stays.
    if (j == 0) config_.ffnDim = b.ffnUpGate->outFeatures() / 2;
    require(ckpt, p + ".proj.ffn_up_gate", b.ffnUpGate->outFeatures(), 2 * config_.ffnDim, "outputs");
    b.ffnDown = r.linear(p + ".proj.ffn_down");
    require(ckpt, p + ".proj.ffn_down", b.ffnDown->inFeatures(), config_.ffnDim, "input features");
    blocks_.push_back(std::move(b));
  }
}

std::optional<int64_t> MOSSTransformer::textWidth(const std::string& checkpointPath) {
  return core::Checkpoint::storedInFeatures(checkpointPath, "text_embedder.proj");
}

}  // namespace mossimage

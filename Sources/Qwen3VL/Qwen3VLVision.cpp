/*
 * Loads the vision tower from a checkpoint, checks its shapes and runs the forward pass.
 * Construction reads the tensors first, then takes the hidden width from the patch kernel and
 * measures the other weights against it, so a mismatch fails at load and not in the middle of a
 * run. A call embeds the patches, builds one rotary table for all blocks, passes the states
 * through the blocks in order and merges patch windows into tokens. Chosen blocks also feed their
 * output to mergers of their own, which leaves the main path unchanged.
 */
#include "Qwen3VL/Qwen3VLVision.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace qwen3vl {
namespace {

using core::LoadError;

// The weight is required, while the bias is looked up as optional.
core::DenseLinear dense(const core::Checkpoint& ckpt, const std::string& name,
                        at::ScalarType dtype) {
  return core::DenseLinear(ckpt.tensor(name + ".weight"), ckpt.optionalTensor(name + ".bias"),
                           dtype);
}

std::vector<Qwen3VLVision::Block> loadBlocks(const core::Checkpoint& ckpt, at::ScalarType dtype) {
  std::vector<Qwen3VLVision::Block> blocks;
  // The suffixes name what a block must hold; the biases of the linear layers are left out because
  // dense() accepts a layer without one.
  const int64_t count = core::numberedStack(ckpt, "visual.blocks",
                                            {"norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias",
                                             "attn.qkv.weight", "attn.proj.weight", "mlp.linear_fc1.weight",
                                             "mlp.linear_fc2.weight"});
  for (int64_t i = 0; i < count; ++i) {
    const std::string p = "visual.blocks." + std::to_string(i);
    // The initializer is positional, so its order must follow the fields of Block.
    blocks.push_back({ckpt.tensor(p + ".norm1.weight").to(dtype),
                      ckpt.tensor(p + ".norm1.bias").to(dtype),
                      ckpt.tensor(p + ".norm2.weight").to(dtype),
                      ckpt.tensor(p + ".norm2.bias").to(dtype), dense(ckpt, p + ".attn.qkv", dtype),
                      dense(ckpt, p + ".attn.proj", dtype),
                      dense(ckpt, p + ".mlp.linear_fc1", dtype),
                      dense(ckpt, p + ".mlp.linear_fc2", dtype)});
  }
  return blocks;
}

// The caller sets postShuffle, as it is not read from the checkpoint: false for the final merger,
// true for the deepstack ones. It decides whether the norm weights must be hidden or joined
// features wide.
Qwen3VLVision::Merger loadMerger(const core::Checkpoint& ckpt, const std::string& p,
                                 at::ScalarType dtype, bool postShuffle) {
  return {ckpt.tensor(p + ".norm.weight").to(dtype), ckpt.tensor(p + ".norm.bias").to(dtype),
          dense(ckpt, p + ".linear_fc1", dtype), dense(ckpt, p + ".linear_fc2", dtype),
          postShuffle};
}

std::vector<Qwen3VLVision::Merger> loadDeepstack(const core::Checkpoint& ckpt, size_t count,
                                                 at::ScalarType dtype) {
  std::vector<Qwen3VLVision::Merger> mergers;
  // The count comes from the configuration, so a checkpoint with fewer mergers fails on the first
  // missing tensor.
  for (size_t k = 0; k < count; ++k) {
    mergers.push_back(
        loadMerger(ckpt, "visual.deepstack_merger_list." + std::to_string(k), dtype, true));
  }
  return mergers;
}

// Largest s with s * s <= n, and 0 for negative n. The floating-point root is only a first guess
// that the two loops correct by whole steps: 2304 gives 48, 2300 gives 47.
int64_t integerSqrt(int64_t n) {
  auto s = static_cast<int64_t>(std::sqrt(static_cast<double>(std::max<int64_t>(n, 0))));
  while (s > 0 && s * s > n) --s;
  while ((s + 1) * (s + 1) <= n) ++s;
  return s;
}

// Callers build the message even when the check passes, so the expressions in it must be valid for
// accepted shapes as well as rejected ones.
void expect(bool ok, const std::string& message) {
  if (!ok) throw LoadError::unsupported(message);
}

// A negative size prints as "any": dims(-1, 1152) gives "[any, 1152]".
std::string dims(int64_t out, int64_t in) {
  std::string text = "[";
  text += out < 0 ? "any" : std::to_string(out);
  text += ", ";
  text += in < 0 ? "any" : std::to_string(in);
  return text += "]";
}

// A layer's [out, in]; -1 accepts any width.
void expectLinear(const std::string& name, const core::DenseLinear& layer, int64_t out,
                  int64_t in) {
  expect((out < 0 || layer.outFeatures() == out) && (in < 0 || layer.inFeatures() == in),
         name + ".weight: shape " + dims(layer.outFeatures(), layer.inFeatures()) +
             ", expected " + dims(out, in));
}

void expectVector(const std::string& name, const at::Tensor& t, int64_t width) {
  expect(t.dim() == 1 && t.size(0) == width,
         name + ": shape " + core::shapeText(t) + ", expected [" + std::to_string(width) + "]");
}

}  // namespace

// Members are initialized in declaration order, which this list relies on: gridSide_ reads
// posEmbed_, and the deepstack mergers read config_ after the move. The position table keeps its
// stored type here, unlike the other weights. A table that is not 2-D gets side 0, which
// checkShapes() rejects.
Qwen3VLVision::Qwen3VLVision(const core::Checkpoint& ckpt, Config config, at::ScalarType dtype)
    : config_(std::move(config)),
      dtype_(dtype),
      patchW_(ckpt.tensor("visual.patch_embed.proj.weight").to(dtype)),
      patchB_(ckpt.tensor("visual.patch_embed.proj.bias").to(dtype)),
      posEmbed_(ckpt.tensor("visual.pos_embed.weight")),
      gridSide_(integerSqrt(posEmbed_.dim() == 2 ? posEmbed_.size(0) : 0)),
      blocks_(loadBlocks(ckpt, dtype)),
      merger_(loadMerger(ckpt, "visual.merger", dtype, false)),
      deepstackMergers_(loadDeepstack(ckpt, config_.deepstackIndexes.size(), dtype)) {
  expect(patchW_.dim() >= 2, "visual.patch_embed.proj.weight: shape " +
                                 core::shapeText(patchW_) + " is no convolution kernel");
  // Flattening the kernel to [hidden, values per patch] turns the patch convolution into a plain
  // matrix product. The hidden width must be set before checkShapes(), which compares the weights
  // with it.
  patchW_ = patchW_.reshape({patchW_.size(0), -1});
  config_.hidden = patchW_.size(0);
  checkShapes();
}

void Qwen3VLVision::checkShapes() const {
  const Config& c = config_;
  const int64_t hidden = c.hidden, joined = hidden * c.mergeSize * c.mergeSize;
  // Half of each head's width encodes the row and half the column, and each half needs cos/sin
  // pairs, hence the factor 4. A width of 1152 with 16 heads gives 72 per head, or 18 frequencies
  // per axis. Testing heads > 0 first keeps the divisions from running on zero.
  expect(c.heads > 0 && hidden % c.heads == 0 && (hidden / c.heads) % 4 == 0,
         "visual: hidden width " + std::to_string(hidden) + " does not split into " +
             std::to_string(c.heads) + " heads of a width divisible by 4");
  // Three channels with the default sizes give 3 * 2 * 16 * 16 = 1536 values.
  const int64_t values = 3 * c.temporalPatch * c.patchSize * c.patchSize;
  expect(patchW_.size(1) == values,
         "visual.patch_embed.proj.weight: " + std::to_string(patchW_.size(1)) +
             " values per patch, expected " + std::to_string(values));
  expectVector("visual.patch_embed.proj.bias", patchB_, hidden);
  expect(posEmbed_.dim() == 2 && posEmbed_.size(1) == hidden && gridSide_ > 0,
         "visual.pos_embed.weight: shape " + core::shapeText(posEmbed_) + ", expected [rows, " +
             std::to_string(hidden) + "]");
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const std::string p = "visual.blocks." + std::to_string(i);
    const Block& b = blocks_[i];
    for (const auto& [suffix, t] : {std::pair{".norm1.weight", b.norm1W}, {".norm1.bias", b.norm1B},
                                    {".norm2.weight", b.norm2W}, {".norm2.bias", b.norm2B}}) {
      expectVector(p + suffix, t, hidden);
    }
    expectLinear(p + ".attn.qkv", b.qkv, 3 * hidden, hidden);
    expectLinear(p + ".attn.proj", b.proj, hidden, hidden);
    // The feed-forward width is free, but the second layer must take in exactly what the first
    // puts out.
    expectLinear(p + ".mlp.linear_fc1", b.fc1, -1, hidden);
    expectLinear(p + ".mlp.linear_fc2", b.fc2, hidden, b.fc1.outFeatures());
  }
  // The final merger's output width sets the standard for the deepstack mergers, so all of them
  // write tokens of one width.
  const int64_t out = merger_.fc2.outFeatures();
  // Step 0 checks the final merger and step k checks deepstack merger k - 1, hence the <= in the
  // loop. With hidden 1152 and mergeSize 2, joined is 4608.
  for (size_t k = 0; k <= deepstackMergers_.size(); ++k) {
    const Merger& m = k == 0 ? merger_ : deepstackMergers_[k - 1];
    const std::string p =
        k == 0 ? "visual.merger" : "visual.deepstack_merger_list." + std::to_string(k - 1);
    expectVector(p + ".norm.weight", m.normW, m.postShuffle ? joined : hidden);
    expectVector(p + ".norm.bias", m.normB, m.postShuffle ? joined : hidden);
    expectLinear(p + ".linear_fc1", m.fc1, -1, joined);
    expectLinear(p + ".linear_fc2", m.fc2, out, m.fc1.outFeatures());
  }
  const auto blockCount = static_cast<int64_t>(blocks_.size());
  // Indexes count from zero, so the default 24 needs at least 25 blocks.
  for (const int64_t index : c.deepstackIndexes) {
    expect(blocks_.empty() || (index >= 0 && index < blockCount),
           "visual.blocks: deepstack index " + std::to_string(index) + " needs block " +
               std::to_string(index) + ", the checkpoint has " + std::to_string(blockCount) +
               " blocks");
  }
}

at::Tensor Qwen3VLVision::patchEmbedding(const at::Tensor& patches, const Grid& grid) const {
  // Both factors are rounded by tf32 before the product. With a half-precision dtype_, the float32
  // product keeps the sums in float32 until the final cast.
  const at::Tensor product = at::matmul(tf32(patches.to(dtype_)), tf32(patchW_).t()) + patchB_;
  return (product + positionEmbedding(grid)).to(dtype_);
}

Qwen3VLVision::Output Qwen3VLVision::operator()(const at::Tensor& patches,
                                                const Grid& grid) const {
  const int64_t m = config_.mergeSize;
  // The lower bounds are needed beside the remainders, since a height or width of 0 would pass the
  // modulo test.
  if (grid.t < 1 || grid.h < m || grid.w < m || grid.h % m != 0 || grid.w % m != 0) {
    throw std::invalid_argument("vision: grid (" + std::to_string(grid.t) + ", " +
                                std::to_string(grid.h) + ", " + std::to_string(grid.w) +
                                ") does not split into " + std::to_string(m) + " × " +
                                std::to_string(m) + " windows");
  }
  if (patches.dim() != 2 || patches.size(0) != grid.patches() ||
      patches.size(1) != patchW_.size(1)) {
    throw std::invalid_argument("vision: patches " + core::shapeText(patches) + ", expected [" +
                                std::to_string(grid.patches()) + ", " +
                                std::to_string(patchW_.size(1)) + "]");
  }
  at::Tensor x = patchEmbedding(patches, grid);
  const auto [cos, sin] = rotaryTable(grid);
  // [N, d] becomes [N, 1, d], so one angle row serves all heads of a patch.
  const at::Tensor c = cos.unsqueeze(1), s = sin.unsqueeze(1);
  Output out;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    x = block(blocks_[i], x, c, s);
    // Position k in the index list selects the merger, while the outer loop sets the output order.
    // Indexes {16, 8} would yield block 8 through merger 1 first, then block 16 through merger 0.
    for (size_t k = 0; k < config_.deepstackIndexes.size(); ++k) {
      if (config_.deepstackIndexes[k] == static_cast<int64_t>(i)) {
        out.deepstack.push_back(merge(deepstackMergers_[k], x));
      }
    }
    core::eval(x);
  }
  out.merged = merge(merger_, x);
  return out;
}

}  // namespace qwen3vl

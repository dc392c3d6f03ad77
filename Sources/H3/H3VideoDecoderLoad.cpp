/*
 * Fills an H3VideoDecoder from a checkpoint, accepting two key layouts and bringing both to the
 * same block structure. The constructor opens the file and load reads it through a DecoderLoader,
 * which refuses int8 weights it cannot interpret. The embedder comes early because its output
 * width fixes the hidden size against which the register tokens and blocks are checked. The output
 * projection comes after the blocks and decides patch depth, rotary axes and channel count. The
 * encoder calls latentStats too, so both normalise by the same rule.
 */
#include <cmath>
#include <filesystem>

#include "H3/H3VideoDecoder.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;

constexpr float kBuiltInMean[24] = {
    0.8580903f,  -0.9606591f, 1.066164f,   -0.5090325f,  -0.2727582f, -1.367541f,
    -0.2553255f, -0.2690755f, -0.5376841f, -0.04640973f, 0.6657370f,  0.1969013f,
    -0.5460608f, -0.4035342f, -0.2368302f, 0.2592845f,   -0.3013394f, 0.2113420f,
    -1.120685f,  0.3581933f,  -0.04225144f, 0.2604830f,  0.2286409f,  0.7056032f};
constexpr float kBuiltInStd[24] = {
    1.222377f,  1.276726f,  1.683177f, 1.754946f, 1.563622f,  2.194144f, 0.9653138f, 1.056989f,
    0.8419489f, 0.7729953f, 1.895594f, 0.9468418f, 0.7996809f, 0.4498890f, 0.7197400f, 0.6936293f,
    2.961095f,  2.769420f,  3.049618f, 2.108805f, 3.276226f,  3.162736f, 2.281681f,  2.612784f};

// from_blob only wraps the constant array without owning it, so clone gives the caller its own
// memory and writes to the result never reach the constants.
at::Tensor table(const float* values) {
  return at::from_blob(const_cast<float*>(values), {24}, at::kFloat).clone();
}

// Holds ck and name by reference, so it must not outlive the load call that builds it.
struct DecoderLoader {
  const core::Checkpoint& ck;
  const std::string& name;
  at::ScalarType dtype;
  core::Int8Storage storage;

  // An int8 weight is accepted only with quantization metadata, since the codes alone do not say
  // how to turn them back into real values.
  core::LinearPtr linear(const std::string& key) const {
    if (ck.dtype(key + ".weight") == core::DType::int8 && !ck.quantization(key)) {
      throw LoadError::unsupported(name + ": " + key +
                                   " is int8 but has no comfy_quant or quantization metadata "
                                   "(is it ConvRot-rotated?)");
    }
    auto layer = ck.linear(key, dtype, storage, false);
    H3VideoDecoder::materialize(*layer);
    return layer;
  }

  at::Tensor floatWeight(const std::string& key) const {
    if (ck.dtype(key) == core::DType::int8) {
      throw LoadError::unsupported(name + ": int8 weights in the diffusers layout (" + key +
                                   ") are not supported");
    }
    return ck.tensor(key);
  }

  at::Tensor vector(const std::string& key) const {
    auto t = ck.tensor(key).to(dtype).contiguous();
    core::materialize({t});
    return t;
  }

  // Three [2048, D] weights grouped per head as q(64), k(64), v(64).
  core::LinearPtr fusedQKV(const std::string& p, int64_t hidden) const {
    const std::string keys[3] = {p + ".attn.to_q", p + ".attn.to_k", p + ".attn.to_v"};
    std::vector<at::Tensor> w, b;
    for (const auto& key : keys) w.push_back(floatWeight(key + ".weight"));
    // hidden must be 2048 as well, because the reshapes here are written for 32 heads of 64.
    for (size_t i = 0; i < 3; ++i) {
      const auto& t = w[i];
      if (t.dim() != 2 || t.size(0) != 2048 || t.size(1) != hidden || hidden != 2048) {
        throw LoadError::unsupported(name + ": " + keys[i] + ".weight is " + core::shapeText(t) +
                                     "; the diffusers layout needs [2048, 2048]");
      }
      // Output rows split into 32 heads of 64, so that joining on axis 1 gives each head 192
      // consecutive rows. Key row 70, for example, is head 1, unit 6, and lands in row 192 + 64 +
      // 6 = 262. Stacking the three weights whole would mix up heads when the block splits them by
      // 192.
      w[i] = t.to(dtype).reshape({32, 64, hidden});
    }
    for (const auto& key : keys)
      if (auto bias = ck.optionalTensor(key + ".bias")) b.push_back(bias->to(dtype).reshape({32, 64, 1}));
    std::optional<at::Tensor> bias;
    // The biases follow the same grouping as the weight rows, 32 x 192 = 6144 values, and are used
    // only when the three projections each have one.
    if (b.size() == 3) bias = at::cat(b, 1).reshape({6144});
    return std::make_shared<core::DenseLinear>(at::cat(w, 1).reshape({6144, hidden}), bias, dtype);
  }

  // The block reads w1's output as gate then value, while this layout holds the halves the other
  // way round, so the output rows are exchanged: of 8 rows, 4 to 7 come first, then 0 to 3. The
  // bias needs the same exchange to stay with its rows.
  core::LinearPtr swappedFeedForward(const std::string& p) const {
    auto swap = [](const at::Tensor& t) {
      const int64_t half = t.size(0) / 2;
      return at::cat({t.narrow(0, half, t.size(0) - half), t.narrow(0, 0, half)}, 0);
    };
    auto w = swap(floatWeight(p + ".ff.net.0.proj.weight").to(dtype));
    std::optional<at::Tensor> bias;
    if (auto b = ck.optionalTensor(p + ".ff.net.0.proj.bias")) bias = swap(b->to(dtype));
    return std::make_shared<core::DenseLinear>(w, bias, dtype);
  }
};

}  // namespace

// Collects a layer's tensors by its concrete class and materialises them in one call; a layer of
// another class is left as it is.
void H3VideoDecoder::materialize(const core::LinearLayer& layer) {
  if (auto* dense = dynamic_cast<const core::DenseLinear*>(&layer)) {
    std::vector<at::Tensor> parts{dense->weight()};
    if (dense->bias()) parts.push_back(*dense->bias());
    core::materialize(parts);
  } else if (auto* int8 = dynamic_cast<const core::Int8Linear*>(&layer)) {
    std::vector<at::Tensor> parts;
    for (const auto* t : {&int8->dense(), &int8->rowScale(), &int8->packedCodes()})
      if (t->defined()) parts.push_back(*t);
    if (int8->bias()) parts.push_back(*int8->bias());
    core::materialize(parts);
  }
}

H3VideoDecoder::LatentStats H3VideoDecoder::builtInStats() {
  return {table(kBuiltInMean), table(kBuiltInStd)};
}

// Starts from the built-in values and replaces mean and std independently, so a file may supply
// just one of them. The stored shape does not matter as long as it holds 24 values.
H3VideoDecoder::LatentStats H3VideoDecoder::latentStats(const core::Checkpoint& checkpoint) {
  auto stats = builtInStats();
  auto read = [&](const char* key, at::Tensor& into) {
    auto t = checkpoint.optionalTensor(key);
    if (!t) return;
    if (t->numel() != 24) {
      throw LoadError::unsupported(std::filesystem::path(checkpoint.path()).filename().string() +
                                   ": " + key + " has " + std::to_string(t->numel()) +
                                   " values, expected 24");
    }
    into = t->to(at::kFloat).reshape({24}).contiguous();
  };
  read("latents_mean", stats.mean);
  read("latents_std", stats.std);
  return stats;
}

H3VideoDecoder::H3VideoDecoder(const std::string& checkpointPath, at::ScalarType dtype,
                               core::Int8Storage storage)
    : dtype_(dtype) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    load(ck, std::filesystem::path(checkpointPath).filename().string(), storage);
    ck.release();
  });
}

void H3VideoDecoder::load(const core::Checkpoint& ck, const std::string& name,
                          core::Int8Storage storage) {
  const DecoderLoader l{ck, name, dtype_, storage};
  // This one key decides the layout for the whole file: the embedder's name and how each block's
  // projections are read.
  const bool diffusers = ck.has("decoder.proj_in.weight");
  auto pq = ck.tensor("post_quant_conv.weight");
  if (pq.numel() != 24 * 24 || pq.size(0) != 24) {
    throw LoadError::unsupported(name + ": post_quant_conv.weight is " + core::shapeText(pq) +
                                 ", expected [24, 24, 1, 1, 1]");
  }
  postQuantW_ = pq.reshape({24, 24}).to(dtype_).contiguous();
  postQuantB_ = l.vector("post_quant_conv.bias");
  const std::string embedder = diffusers ? "decoder.proj_in" : "decoder.x_embedder";
  xEmbedder_ = l.linear(embedder);
  // The width must divide by 64 because heads_ is hidden / 64; 2048 gives 32 heads and 1024 gives
  // 16.
  if (xEmbedder_->inFeatures() != 24 || xEmbedder_->outFeatures() % 64 != 0) {
    throw LoadError::unsupported(name + ": " + embedder + " maps " +
                                 std::to_string(xEmbedder_->inFeatures()) + " to " +
                                 std::to_string(xEmbedder_->outFeatures()) +
                                 " features, expected 24 to a multiple of 64");
  }
  const int64_t hidden = xEmbedder_->outFeatures();
  registerTokens_ = l.vector("decoder.register_tokens");
  if (registerTokens_.dim() != 3 || registerTokens_.size(0) != 1 ||
      registerTokens_.size(2) != hidden) {
    throw LoadError::unsupported(name + ": decoder.register_tokens is " +
                                 core::shapeText(registerTokens_) + ", expected [1, R, " +
                                 std::to_string(hidden) + "]");
  }
  // Both layouts' projections are read as they load; the norms and scales are common.
  const int64_t count = core::numberedStack(ck, "decoder.transformer_blocks",
                                            {"scale1", "norm1.weight", "norm2.weight", "scale2"});
  for (int64_t i = 0; i < count; ++i) {
    const auto p = "decoder.transformer_blocks." + std::to_string(i);
    Block b;
    if (diffusers) {
      b.qkv = l.fusedQKV(p, hidden);
      b.w1 = l.swappedFeedForward(p);
      b.out = l.linear(p + ".attn.to_out.0");
      b.w2 = l.linear(p + ".ff.net.2");
    } else {
      b.qkv = l.linear(p + ".attn.to_qkv");
      b.out = l.linear(p + ".attn.to_out");
      b.w1 = l.linear(p + ".ff.w1");
      b.w2 = l.linear(p + ".ff.w2");
    }
    b.norm1 = l.vector(p + ".norm1.weight");
    b.scale1 = l.vector(p + ".scale1");
    b.norm2 = l.vector(p + ".norm2.weight");
    b.scale2 = l.vector(p + ".scale2");
    if (b.qkv->outFeatures() != 3 * hidden || b.qkv->outFeatures() % 192 != 0) {
      throw LoadError::unsupported(name + ": " + p + " attention projects to " +
                                   std::to_string(b.qkv->outFeatures()) + " outputs, expected " +
                                   std::to_string(3 * hidden) + " in heads of 64");
    }
    blocks_.push_back(std::move(b));
  }
  if (blocks_.empty())
    throw LoadError::unsupported(name + " has no video decoder (no decoder.transformer_blocks)");
  normOutW_ = l.vector("decoder.norm_out.weight");
  normOutB_ = l.vector("decoder.norm_out.bias");
  projOut_ = l.linear("decoder.proj_out");
  heads_ = hidden / 64;
  const int64_t width = projOut_->outFeatures();
  // A 768-wide projection means one output frame per latent frame. With 16 heads such a model
  // rotates on height and width alone; otherwise time is a third axis, but with one constant
  // coordinate for all frames.
  if (width == 768) {
    patchT_ = 1;
    ropeAxes_ = heads_ == 16 ? 2 : 3;
    if (heads_ != 16) fixedFrame_ = static_cast<float>(-6.0 / 7.0);
  }
  invFreq_ = at::empty({8}, at::kFloat);
  // Frequencies fall geometrically as 100^(-i/8): 1 at i = 0 and 0.1 at i = 4.
  for (int i = 0; i < 8; ++i) invFreq_[i] = 1.0f / std::pow(100.0f, static_cast<float>(i) / 8.0f);
  headOnes_ = at::ones({64}, dtype_);
  stats_ = latentStats(ck);
  // Each token yields c x patchT_ x 16 x 16 values, so 768 outputs with patchT_ 1 give c = 3.
  // Widths that do not divide evenly into 3 or 12 channels are refused, since decodePixels
  // reshapes by this number.
  const int64_t c = width / (patchT_ * 256);
  if (width % (patchT_ * 256) != 0 || (c != 3 && c != 12)) {
    throw LoadError::unsupported(name + ": decoder.proj_out has " + std::to_string(width) +
                                 " outputs (3072 for RGB, 12288 for X2)");
  }
}

}  // namespace h3

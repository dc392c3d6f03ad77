/*
 * Loads the audio encoder's weights from a checkpoint and turns 32 kHz samples into normalised
 * latents. The constructor fills and checks the layers, which encode then only reads. prepare
 * shapes a clip into the two-row tensor that encode accepts; encode treats each audio channel as a
 * batch row, runs it through five downsampling blocks, hands the time-major features to preBlock,
 * then projects and normalises the result. The block strides 2, 4, 4, 5 and 5 multiply to the hop
 * of 800, so the two must change together.
 */
#include "H3/H3AudioEncoder.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;

at::Tensor flat(const core::Checkpoint& ck, const std::string& key) {
  return ck.tensor(key).to(at::kFloat).reshape({-1}).contiguous();
}

// A bias passed in takes precedence over a stored one, which lets qkv assemble its own; with
// neither, the layer has no bias. The length it is checked against is the weight's row count, the
// layer's output width.
std::shared_ptr<core::DenseLinear> dense(const core::Checkpoint& ck, const std::string& name,
                                         std::optional<at::Tensor> bias = std::nullopt) {
  const at::Tensor weight = ck.tensor(name + ".weight");
  if (!bias) bias = ck.optionalTensor(name + ".bias");
  if (bias) core::requireVector(ck, name + ".bias", *bias, weight.size(0));
  return std::make_shared<core::DenseLinear>(weight, bias, at::kFloat);
}

}  // namespace

std::atomic<bool> H3AudioEncoder::convsAsMatmul{false};

H3AudioEncoder::H3AudioEncoder(const std::string& checkpointPath) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    const auto file = std::filesystem::path(checkpointPath).filename().string();
    convIn_ = H3AudioConv::load(ck, "encoder.block.0", 1, 3, 1, false, true);
    const int64_t strides[5] = {2, 4, 4, 5, 5};
    for (int64_t b = 1; b <= 5; ++b) {
      const auto p = "encoder.block." + std::to_string(b);
      Block block;
      for (int64_t j = 0; j < 3; ++j) {
        const auto u = p + ".block." + std::to_string(j) + ".block.";
        // encode adds each unit's output to its input, so a unit must keep its length: padding
        // grows with dilation, giving 3, 9 and 27 for dilations 1, 3 and 9.
        const int64_t d = j == 0 ? 1 : j == 1 ? 3 : 9;
        block.units.push_back({flat(ck, u + "0.alpha"), H3AudioConv::load(ck, u + "1", 1, 3 * d, d, false, true),
                               flat(ck, u + "2.alpha"), H3AudioConv::load(ck, u + "3", 1, 0, 1, false, true)});
      }
      block.alpha = flat(ck, p + ".block.3.alpha");
      const int64_t s = strides[b - 1];
      block.down = H3AudioConv::load(ck, p + ".block.4", s, (s + 1) / 2, 1, false, true);
      blocks_.push_back(std::move(block));
    }
    alphaOut_ = flat(ck, "encoder.block.6.alpha");
    convOut_ = H3AudioConv::load(ck, "encoder.block.7", 1, 1, 1, false, true);
    const int64_t c = convOut_.outChannels();
    // preBlock splits the width over 8 heads, then averages groups of c / 256 values down to 32. A
    // width of 2048 gives heads of 256 and groups of 8; a width that is no multiple of 256 would
    // not fill the 32 groups.
    if (c % 256 != 0 || c == 0) {
      throw LoadError::unsupported(file + ": encoder.block.7.weight gives " + std::to_string(c) +
                                   " channels; the pre-block needs a multiple of 256");
    }
    auto norm = [&](const std::string& k) { return Norm{flat(ck, k + ".weight"), flat(ck, k + ".bias")}; };
    norm1_ = norm("pre_block.norm1");
    norm2_ = norm("pre_block.norm2");
    norm3_ = norm("pre_block.norm3");
    mlpNorm_ = norm("pre_block.mlp.norm");
    // The three bias parts are joined in the q, k, v order in which preBlock splits the layer's
    // output.
    qkv_ = dense(ck, "pre_block.attn.qkv",
                 at::cat({flat(ck, "pre_block.attn.q_bias"), flat(ck, "pre_block.attn.zero_k_bias"),
                          flat(ck, "pre_block.attn.v_bias")}));
    attnProj_ = dense(ck, "pre_block.attn.proj");
    proj_ = dense(ck, "pre_block.proj");
    w0_ = dense(ck, "pre_block.mlp.w0");
    w1_ = dense(ck, "pre_block.mlp.w1");
    w2_ = dense(ck, "pre_block.mlp.w2");
    meanProj_ = std::make_shared<core::DenseLinear>(ck.tensor("mean_proj.weight").reshape({32, 32}),
                                                    ck.tensor("mean_proj.bias"), at::kFloat);
    latentsMean_ = flat(ck, "latents_mean");
    latentsStd_ = flat(ck, "latents_std");
    // Checked here so that a wrong width is reported with the file name instead of failing later
    // in preBlock's reshape.
    if (qkv_->outFeatures() != 3 * c || qkv_->inFeatures() != c) {
      throw LoadError::unsupported(file + ": pre_block.attn.qkv.weight is " +
                                   core::shapeText(qkv_->weight()) + ", expected [" +
                                   std::to_string(3 * c) + ", " + std::to_string(c) + "]");
    }
    core::materialize({qkv_->weight(), convOut_.w});
    ck.release();
  });
}

// Mono is doubled to two rows and channels past the second are dropped. The cut is centred: 33000
// samples keep 41 hops, or 32800 samples, starting at offset 100.
at::Tensor H3AudioEncoder::prepare(const core::AudioClip& clip) {
  if (clip.channels.empty()) throw std::invalid_argument("audio clip has no channels");
  const auto audio = clip.resampled(sampleRate);
  const int64_t frames = audio.frameCount();
  const int64_t length = frames / hop * hop;
  if (length == 0) {
    throw std::invalid_argument("audio of " + std::to_string(frames) +
                                " samples at 32 kHz is shorter than one latent frame (800 samples)");
  }
  const int64_t offset = (frames - length) / 2;
  auto data = audio.array();  // [channels, frames]
  auto two = data.size(0) == 1 ? at::cat({data, data}, 0) : data.narrow(0, 0, 2);
  return two.narrow(1, offset, length).contiguous();
}

// The flag is shared by all encoders and read at each convolution, so changing it during an encode
// affects the layers still to run.
at::Tensor H3AudioEncoder::conv(const H3AudioConv& c, const at::Tensor& x) const {
  return convsAsMatmul ? c.asMatmul(x) : c(x);
}

// The one alpha fills both parameters of the free function. The h3:: qualifier is required,
// because an unqualified call would find this member instead.
at::Tensor H3AudioEncoder::snake(const at::Tensor& x, const at::Tensor& alpha) const {
  return h3::snake(x, alpha, alpha);
}

at::Tensor H3AudioEncoder::geluTanh(const at::Tensor& x) {
  return 0.5 * x * (1 + at::tanh(0.7978846f * (x + 0.044715f * x * x * x)));
}

at::Tensor H3AudioEncoder::encode(const at::Tensor& audio, const Trace& trace) const {
  if (audio.dim() != 2 || audio.size(1) < 1)
    throw std::invalid_argument("audio encode needs samples [channels, samples], got " + core::shapeText(audio));
  const int64_t samples = audio.size(1);
  auto x = audio.to(at::kFloat).unsqueeze(1);  // [N, 1, samples]
  // Zeros go on the right only: 1700 samples gain 700 and give 3 latent frames.
  if (samples % hop != 0) x = at::constant_pad_nd(x, {0, hop - samples % hop});
  auto report = [&](const std::string& name, const at::Tensor& t) {
    if (trace) trace(name, t.transpose(1, 2));
  };
  x = conv(convIn_, x);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    for (const auto& u : blocks_[b].units)
      x = x + conv(u.conv2, snake(conv(u.conv1, snake(x, u.alpha1)), u.alpha2));
    x = conv(blocks_[b].down, snake(x, blocks_[b].alpha));
    core::eval(x);
    report("encoder.block." + std::to_string(b + 1), x);
  }
  x = conv(convOut_, snake(x, alphaOut_));
  report("encoder", x);
  auto h = preBlock(x.transpose(1, 2));
  if (trace) trace("pre_block", h);
  auto z = ((*meanProj_)(h) - latentsMean_) / latentsStd_;  // [N, T, 32]
  // [N, T, 32] becomes [1, 32, N, T]: the audio channels leave the batch axis and become an axis
  // of a single latent.
  return z.permute({2, 0, 1}).unsqueeze(0).contiguous();
}

// The attention is causal, so it brings nothing from later frames into a frame. There is no plain
// skip from x, whose width differs from the output's; the projection of x through norm3 takes that
// role.
at::Tensor H3AudioEncoder::preBlock(const at::Tensor& x) const {
  const int64_t n = x.size(0), t = x.size(1), c = x.size(2);
  auto h = (*qkv_)(core::layerNorm(x, norm1_.w, norm1_.b, 1e-5f));
  auto parts = h.reshape({n, t, 3, heads, c / heads}).permute({2, 0, 3, 1, 4});
  auto o = core::scaledDotProductAttention(parts[0], parts[1], parts[2],
                                           1.0f / std::sqrt(static_cast<float>(c / heads)),
                                           {core::AttentionMask::causal, {}});
  // Heads are averaged, not concatenated, leaving c / 8 values per frame; these are then averaged
  // in groups of c / 256 to the 32 that attnProj_ takes.
  auto mean = o.mean(1).reshape({n, t, 32, c / 256}).mean(-1);
  auto r = (*proj_)(core::layerNorm(x, norm3_.w, norm3_.b, 1e-5f)) + (*attnProj_)(mean);
  // Both norms carry their own learned weights, so the two in a row cannot be merged into one.
  auto m = core::layerNorm(core::layerNorm(r, norm2_.w, norm2_.b, 1e-5f), mlpNorm_.w, mlpNorm_.b, 1e-5f);
  return r + (*w2_)(geluTanh((*w0_)(m)) * (*w1_)(m));
}

}  // namespace h3

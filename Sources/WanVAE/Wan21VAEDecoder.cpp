/*
 * Loads the decoder's weights by their checkpoint names and turns one latent into an image. The
 * latent passes through two convolutions, the middle stage and the levels, where each level but
 * the last ends in a 2x upsampling, so three doublings give the factor of eight. The constructor
 * and decode walk the levels in the same order.
 */
#include "WanVAE/Wan21VAEDecoder.hpp"

#include <string>

#include "VelmoraCore/Eval.hpp"

namespace wanvae {
namespace {

std::string upsamples(int n) { return "decoder.upsamples." + std::to_string(n); }

}  // namespace

Wan21VAEDecoder::Wan21VAEDecoder(const core::Checkpoint& ckpt, at::ScalarType dtype)
    : WanVAELayers(dtype) {
  conv2 = loadConv(ckpt, "conv2");
  conv1 = loadConv(ckpt, "decoder.conv1");
  loadMiddle(ckpt, "decoder.middle");
  // Block numbers run on through the levels; each level but the last spends one on its upsampler.
  int n = 0;
  // Level 0 takes numbers 0 to 2 for blocks and 3 for its upsampler, level 1 takes 4 to 7, level 2
  // takes 8 to 11, and level 3 takes 12 to 14.
  for (int level = 0; level < kLevels; ++level) {
    Level l;
    for (int b = 0; b < kBlocksPerLevel; ++b) l.blocks.push_back(loadResBlock(ckpt, upsamples(n++)));
    if (level + 1 < kLevels) l.upsample = loadConv(ckpt, upsamples(n++) + ".resample.1");
    levels.push_back(std::move(l));
  }
  headNorm = loadGamma(ckpt, "decoder.head.0");
  head = loadConv(ckpt, "decoder.head.2");
}

at::Tensor Wan21VAEDecoder::decode(const at::Tensor& latent, const core::UnitProgress& progress) const {
  int64_t done = 0;
  // Called once after the middle and once per block, 1 + 4 * 3 = 13 times, which must stay equal
  // to decodeUnits.
  auto unitDone = [&](const at::Tensor& x) {
    core::eval(x);
    if (progress) progress(++done, decodeUnits);
  };
  // [16, h, w] becomes [1, h, w, 16], the channel-last layout the layers expect.
  at::Tensor x = latent.to(dtype).permute({1, 2, 0}).unsqueeze(0).contiguous();
  x = conv(conv(x, conv2), conv1);
  x = middleStage(x);
  unitDone(x);
  for (const Level& level : levels) {
    for (const ResBlock& block : level.blocks) {
      x = res(x, block);
      unitDone(x);
    }
    if (level.upsample) x = upsampleConv(x, *level.upsample);
    core::eval(x);
  }
  x = conv(normSilu(x, headNorm), head);
  // Maps the network's [-1, 1] to [0, 1]; values outside are clamped.
  return ((x[0].to(at::kFloat) + 1.0f) / 2.0f).clamp(0.0f, 1.0f);
}

}  // namespace wanvae

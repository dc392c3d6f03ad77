/*
 * Loads the encoder's weights, checks their shapes and reduces an image to the mean half of its
 * latent posterior. encode chains input, the five levels, middle and posterior, each taking the
 * state the previous one returned. Levels with a downsample add an averaged copy of their input to
 * the convolved result, while the last adds its input unchanged. A trace, when given, keeps the
 * state after each level and after the head.
 */
#include "QwenImage/QwenImageVAEEncoder.hpp"

#include "VelmoraCore/Compute/Conv2dStride2.hpp"
#include "VelmoraCore/Eval.hpp"

namespace qwenimage {
namespace {

// Indexed by level; a true entry makes the skip average over a zero frame as well as the image.
constexpr bool kTemporal[5] = {false, true, true, true, false};

}  // namespace

QwenImageVAEEncoder::QwenImageVAEEncoder(const core::Checkpoint& ckpt, at::ScalarType dtype)
    : QwenImageVAELayers(dtype) {
  conv1 = loadConv(ckpt, "encoder.conv1");
  require(conv1.weight.size(3) == 4, ckpt, "encoder.conv1.weight",
          std::to_string(conv1.weight.size(3)) + " input channels, expected 4 (RGB and alpha)");
  for (int64_t i = 0; i < 5; ++i) {
    const std::string p = "encoder.downsamples." + std::to_string(i) + ".downsamples.";
    Level level;
    level.temporal = kTemporal[i];
    for (int64_t j = 0; j < 2; ++j) level.blocks.push_back(loadResBlock(ckpt, p + std::to_string(j)));
    if (i < 4) {
      const std::string name = p + "2.resample.1";
      level.downsample = loadConv(ckpt, name);
      const int64_t in = level.blocks.front().conv1.weight.size(3), out = level.downsample->weight.size(0);
      // Each output must average a whole number of values: 160 inputs on a temporal level with 320
      // outputs give groups of 160 * 8 / 320 = 4.
      require(in * (level.temporal ? 8 : 4) % out == 0, ckpt, name + ".weight",
              std::to_string(out) + " outputs do not average " + std::to_string(in) + " level inputs");
    }
    levels.push_back(std::move(level));
  }
  loadMiddle(ckpt, "encoder.middle");
  headNorm = loadGamma(ckpt, "encoder.head.0");
  head = loadConv(ckpt, "encoder.head.2");
  quant = loadConv(ckpt, "conv1");
  require(quant.weight.size(0) == 128, ckpt, "conv1.weight",
          std::to_string(quant.weight.size(0)) + " outputs, expected 128 (64 means, 64 log-variances)");
}

at::Tensor QwenImageVAEEncoder::encode(const at::Tensor& image, Trace* trace) const {
  at::Tensor x = input(image);
  for (size_t i = 0; i < levels.size(); ++i) {
    x = level(i, x);
    if (trace) trace->states["level" + std::to_string(i)] = x;
    core::eval(x);
  }
  x = middle(x);
  if (trace) trace->states["head"] = x;
  return posterior(x);
}

at::Tensor QwenImageVAEEncoder::input(const at::Tensor& image) const {
  const at::Tensor rgb = image.to(at::kFloat);
  // Alpha is added before the scaling, so opaque 1 stays 1 when 0...1 is mapped to -1...1.
  const at::Tensor rgba = at::cat({rgb, at::ones_like(rgb.narrow(2, 0, 1))}, 2);
  return conv((rgba * 2.0 - 1.0).to(dtype).unsqueeze(0).contiguous(), conv1);
}

at::Tensor QwenImageVAEEncoder::level(size_t i, const at::Tensor& x) const {
  const Level& l = levels[i];
  at::Tensor h = x;
  for (const auto& block : l.blocks) h = res(h, block);
  // Without a downsample the skip is the plain input, so the blocks must keep the channel count.
  if (!l.downsample) return h + x;
  return core::conv2dStride2ChannelsLast(h, l.downsample->weight, l.downsample->bias) +
         avgDown(x, l.downsample->weight.size(0), l.temporal);
}

at::Tensor QwenImageVAEEncoder::middle(const at::Tensor& x) const {
  return conv(normSilu(middleStage(x), headNorm), head);
}

at::Tensor QwenImageVAEEncoder::posterior(const at::Tensor& x) const {
  // The log-variance half is dropped and nothing is sampled, so the result is the mean itself.
  return conv(x, quant)[0].narrow(2, 0, 64).permute({2, 0, 1}).to(at::kFloat).contiguous();
}

}  // namespace qwenimage

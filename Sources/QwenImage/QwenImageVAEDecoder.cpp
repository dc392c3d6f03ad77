/*
 * Loads the decoder's weights, checks their shapes and turns a latent into an image. The
 * constructor also derives each upsampling level's channel gather from its weight shapes, so
 * decoding only has to apply it. decode passes one state through middle, the levels in order and
 * output, evaluating it between stages and reporting progress as it goes.
 */
#include "QwenImage/QwenImageVAEDecoder.hpp"

#include "VelmoraCore/Eval.hpp"

namespace qwenimage {

QwenImageVAEDecoder::QwenImageVAEDecoder(const core::Checkpoint& ckpt, at::ScalarType dtype)
    : QwenImageVAELayers(dtype) {
  conv2 = loadConv(ckpt, "conv2");
  require(conv2.weight.size(3) == 64, ckpt, "conv2.weight",
          std::to_string(conv2.weight.size(3)) + " latent channels, expected 64");
  conv1 = loadConv(ckpt, "decoder.conv1");
  loadMiddle(ckpt, "decoder.middle");
  for (int64_t i = 0; i < kLevels; ++i) {
    const std::string p = "decoder.upsamples." + std::to_string(i) + ".upsamples.";
    Level level;
    for (int64_t j = 0; j < kBlocksPerLevel; ++j) level.blocks.push_back(loadResBlock(ckpt, p + std::to_string(j)));
    if (i + 1 < kLevels) {
      const std::string name = p + "3.resample.1";
      level.upsample = loadConv(ckpt, name);
      // The skip starts from the level's input, so its channel count comes from the first block's
      // input side, not from what the blocks put out.
      const int64_t in = level.blocks.front().conv1.weight.size(3), out = level.upsample->weight.size(0);
      const int64_t factor = factorT[static_cast<size_t>(i)];
      require(out * factor * 4 % in == 0, ckpt, name + ".weight",
              std::to_string(out) + " outputs do not gather from " + std::to_string(in) + " level inputs");
      level.shortcut = dupUpGather(in, out, factor);
    }
    levels.push_back(std::move(level));
  }
  headNorm = loadGamma(ckpt, "decoder.head.0");
  head = loadConv(ckpt, "decoder.head.2");
  require(head.weight.size(0) == 4, ckpt, "decoder.head.2.weight",
          std::to_string(head.weight.size(0)) + " output channels, expected 4 (RGBA)");
}

at::Tensor QwenImageVAEDecoder::decode(const at::Tensor& z, const core::UnitProgress& progress) const {
  int64_t done = 0;
  auto unitDone = [&] {
    // The middle and the 5 x 3 residual blocks make 16 units, so the last report comes before the
    // output head has run.
    if (progress) progress(++done, decodeUnits);
  };
  at::Tensor x = middle(z);
  core::eval(x);
  unitDone();
  for (size_t i = 0; i < levels.size(); ++i) {
    x = level(i, x, unitDone);
    core::eval(x);
  }
  return output(x);
}

at::Tensor QwenImageVAEDecoder::middle(const at::Tensor& z) const {
  at::Tensor x = z.to(dtype).permute({1, 2, 0}).unsqueeze(0).contiguous();
  return middleStage(conv(conv(x, conv2), conv1));
}

at::Tensor QwenImageVAEDecoder::level(size_t i, const at::Tensor& x, const std::function<void()>& onBlock) const {
  const Level& l = levels[i];
  at::Tensor h = x;
  for (const auto& block : l.blocks) {
    h = res(h, block);
    if (onBlock) {
      // Evaluating first makes the report stand for finished work.
      core::eval(h);
      onBlock();
    }
  }
  if (!l.upsample) return h;
  // The skip takes x, the state before the residual blocks, and doubles its grid to match the
  // convolution's result.
  return upsampleConv(h, *l.upsample).add_(dupUp(x, *l.shortcut));
}

at::Tensor QwenImageVAEDecoder::output(const at::Tensor& x) const {
  const at::Tensor rgba = conv(normSilu(x, headNorm), head);
  return ((rgba[0].to(at::kFloat) + 1.0) / 2.0).clamp(0.0, 1.0);
}

}  // namespace qwenimage

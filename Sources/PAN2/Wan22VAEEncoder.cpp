/*
 * Encodes one image into one normalised latent frame using 2-D convolutions alone. The constructor
 * reads the layers and takes each down block's factors from the keys the checkpoint holds,
 * checking widths as it goes, so that encode can run without further shape tests. encode folds 2x2
 * pixels into channels, sends the result through the down blocks, each bridged by the
 * parameter-free shortcut of avgDown, then through the middle stage and the output convolutions.
 * The latent statistics come from the decoder, which keeps both halves on one scale.
 */
#include "PAN2/Wan22VAEEncoder.hpp"

#include "PAN2/Wan22VAEDecoder.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Conv2dStride2.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace pan2 {
namespace {

std::string numbered(const std::string& stem, int64_t i) { return stem + std::to_string(i); }

// A single frame meets only the last tap behind the causal zero padding.
Wan22VAEEncoder::Conv last(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype) {
  return Wan22VAEEncoder::loadConv(ck, key, dtype, -1);
}

}  // namespace

// Without a stored shortcut convolution the field stays empty and res adds its input unchanged,
// which needs equal input and output widths.
Wan22VAEEncoder::ResBlock Wan22VAEEncoder::loadRes(const core::Checkpoint& ck, const std::string& key) const {
  ResBlock r{loadGamma(ck, key + ".norm1", dtype_), loadGamma(ck, key + ".norm2", dtype_), last(ck, key + ".conv1", dtype_),
             last(ck, key + ".conv2", dtype_), std::nullopt};
  if (ck.has(key + ".conv_shortcut.weight")) r.shortcut = last(ck, key + ".conv_shortcut", dtype_);
  return r;
}

Wan22VAEEncoder::Wan22VAEEncoder(const core::Checkpoint& ck, at::ScalarType dtype) : dtype_(dtype) {
  convIn_ = last(ck, "encoder.conv_in", dtype_);
  // scale starts at 2 for the pixel folding in encode; three halving blocks then give 2 * 2 * 2 *
  // 2 = 16.
  int64_t channels = convIn_.out(), scale = 2;
  const int64_t levels = core::numberedStack(ck, "encoder.down_blocks", {"resnets.0.conv1.weight"});
  for (int64_t i = 0; i < levels; ++i) {
    const std::string p = numbered("encoder.down_blocks.", i);
    DownBlock b;
    const int64_t resnets = core::numberedStack(ck, p + ".resnets", resBlockNeeds());
    for (int64_t j = 0; j < resnets; ++j)
      b.resnets.push_back(loadRes(ck, p + numbered(".resnets.", j)));
    if (ck.has(p + ".downsampler.resample.1.weight")) b.downsample = last(ck, p + ".downsampler.resample.1", dtype_);
    // Only the presence of the time convolution matters here: its weights are not loaded, but
    // avgDown needs the factor to group its values.
    b.factorT = ck.has(p + ".downsampler.time_conv.weight") ? 2 : 1;
    b.factorS = b.downsample ? 2 : 1;
    b.out = b.resnets.front().conv1.out();
    // With 160 channels, factorT 2 and factorS 2, a position gathers 1280 values; 320 output
    // channels then average 4 each.
    const int64_t group = channels * b.factorT * b.factorS * b.factorS;
    if (group % b.out != 0)
      throw core::LoadError::unsupported(p + ": the shortcut's " + std::to_string(group) +
                                         " values per position do not divide among " + std::to_string(b.out) +
                                         " output channels");
    channels = b.downsample ? b.downsample->out() : b.resnets.back().conv2.out();
    scale *= b.factorS;
    downBlocks_.push_back(std::move(b));
  }
  mid1_ = loadRes(ck, "encoder.mid_block.resnets.0");
  attnNorm_ = loadGamma(ck, "encoder.mid_block.attentions.0.norm", dtype_);
  toQKV_ = last(ck, "encoder.mid_block.attentions.0.to_qkv", dtype_);
  proj_ = last(ck, "encoder.mid_block.attentions.0.proj", dtype_);
  mid2_ = loadRes(ck, "encoder.mid_block.resnets.1");
  normOut_ = loadGamma(ck, "encoder.norm_out", dtype_);
  convOut_ = last(ck, "encoder.conv_out", dtype_);
  quant_ = last(ck, "quant_conv", dtype_);
  // 12 is 3 colours times 2x2 pixels, and encode keeps the first 48 output channels, so more than
  // 48 are accepted.
  if (scale != 16 || quant_.out() < 48 || convIn_.in() != 12)
    throw core::LoadError::unsupported(ck.path() + ": the VAE encoder reads " + std::to_string(convIn_.in()) +
                                       " patch channels, shrinks by " + std::to_string(scale) + " and gives " +
                                       std::to_string(quant_.out()) + " channels; PAN 2 needs 12, 16 and 48");
}

at::Tensor Wan22VAEEncoder::avgDown(const at::Tensor& input, int64_t out, int64_t factorT, int64_t factorS) {
  at::Tensor x = input;
  // The zero frame goes in front, as causal padding for the single frame.
  if (factorT == 2) x = at::cat({at::zeros_like(x), x}, 0);
  const int64_t H = x.size(1), W = x.size(2), C = x.size(3);
  const int64_t group = C * factorT * factorS * factorS / out;
  // Values end up ordered by channel, time, row, column before grouping. With C = 160, both
  // factors 2 and out = 320, output 2c is the zero frame's mean and output 2c + 1 the 2x2 mean of
  // channel c.
  x = x.reshape({factorT, H / factorS, factorS, W / factorS, factorS, C}).permute({1, 3, 5, 0, 2, 4});
  x = x.reshape({1, H / factorS, W / factorS, out, group});
  return x.to(at::kFloat).mean(-1).to(input.scalar_type());
}

at::Tensor Wan22VAEEncoder::res(const at::Tensor& x, const ResBlock& b) const {
  const at::Tensor s = b.shortcut ? conv(x, *b.shortcut) : x;
  at::Tensor r = conv(sigmoidLinear(norm(x, b.norm1)), b.conv1);
  r = conv(sigmoidLinear(norm(r, b.norm2)), b.conv2);
  return r + s;
}

at::Tensor Wan22VAEEncoder::encode(const at::Tensor& image) const {
  if (image.dim() != 3 || image.size(2) != 3 || image.size(0) % 16 || image.size(1) % 16)
    throw std::invalid_argument("the image " + core::shapeText(image) + " is not [H, W, 3] in multiples of 16");
  const int64_t H = image.size(0), W = image.size(1);
  // Within a patch the index is colour * 4 + column * 2 + row, so green at row 1, column 0 lands
  // in channel 5.
  at::Tensor x = image.to(dtype_).reshape({H / 2, 2, W / 2, 2, 3}).permute({0, 2, 4, 3, 1});
  x = conv(x.reshape({1, H / 2, W / 2, 12}).contiguous(), convIn_);
  for (const DownBlock& b : downBlocks_) {
    // The shortcut starts from the block's input, before its resnets.
    const at::Tensor t = x;
    for (const ResBlock& r : b.resnets) x = res(x, r);
    if (b.downsample) {
      x = core::conv2dStride2ChannelsLast(x, b.downsample->weight, b.downsample->bias);
    }
    x = x + avgDown(t, b.out, b.factorT, b.factorS);
    core::eval(x);
  }
  x = res(x, mid1_);
  x = attention(x, attnNorm_, toQKV_, proj_);
  x = res(x, mid2_);
  x = conv(conv(sigmoidLinear(norm(x, normOut_)), convOut_), quant_);
  const at::Tensor mean = at::tensor(Wan22VAEDecoder::latentsMean()).reshape({1, 1, 1, 48});
  const at::Tensor std = at::tensor(Wan22VAEDecoder::latentsStd()).reshape({1, 1, 1, 48});
  // Normalisation runs in float32 whatever dtype_ is.
  at::Tensor z = (x.narrow(-1, 0, 48).to(at::kFloat) - mean) / std;
  z = z.permute({3, 0, 1, 2}).contiguous();
  core::eval(z);
  return z;
}

}  // namespace pan2

/*
 * Decodes normalised latents to RGB frames in time order, one latent frame at a time. Each goes
 * through the middle blocks and then depth first through the up levels, while one Cache carries
 * the causal convolutions' history from frame to frame. Frames must therefore pass in order and
 * once each. The first latent frame yields one output frame and later ones four, so T = 3 gives 1
 * + 4 x 2 = 9. Tensors inside are channel-last, with frames as the leading axis.
 */
#include "PAN2/Wan22VAEDecoder.hpp"

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace pan2 {
namespace {

std::string numbered(const std::string& stem, int64_t i) { return stem + std::to_string(i); }

}  // namespace

// One value per latent channel, in channel order; decode() adds it after scaling by latentsStd(),
// so the two tables must keep the same order and length.
const std::vector<float>& Wan22VAEDecoder::latentsMean() {
  static const std::vector<float> mean{
      -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
      0.2813f,  0.0891f,  0.1570f,  -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
      0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
      -0.2799f, -0.1230f, -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.0520f, 0.3748f,
      0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f};
  return mean;
}

const std::vector<float>& Wan22VAEDecoder::latentsStd() {
  static const std::vector<float> std{
      0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.4990f, 0.4818f, 0.5013f, 0.8158f, 1.0344f,
      0.5894f, 1.0901f, 0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f,
      0.5833f, 1.4146f, 0.8986f, 0.5659f, 0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f,
      0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f, 0.5726f, 1.2042f, 0.5458f, 1.6887f,
      0.3971f, 1.0600f, 0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f};
  return std;
}

// Takes the next slot number for each convolution, so no two causal convolutions of a decoder
// share one. Each tap is a spatial kernel whose axis 0 counts output channels and axis 3 input
// channels, which the constructor reads back to learn the layer widths.
Wan22VAEDecoder::CausalConv Wan22VAEDecoder::loadCausal(const core::Checkpoint& ck, const std::string& key) {
  CausalConv c{kernelTaps(ck, key, dtype_), ck.tensor(key + ".bias"), slots_++};
  core::requireVector(ck, key + ".bias", c.bias, c.taps.front().size(0));
  c.bias = c.bias.to(dtype_);
  return c;
}

Wan22VAEDecoder::ResBlock Wan22VAEDecoder::loadRes(const core::Checkpoint& ck, const std::string& key) {
  ResBlock r;
  r.norm1 = loadGamma(ck, key + ".norm1", dtype_);
  r.conv1 = loadCausal(ck, key + ".conv1");
  r.norm2 = loadGamma(ck, key + ".norm2", dtype_);
  r.conv2 = loadCausal(ck, key + ".conv2");
  // Without this weight the shortcut stays empty and res() adds its input unchanged, which needs
  // equal input and output widths.
  if (ck.has(key + ".conv_shortcut.weight")) r.shortcut = loadConv(ck, key + ".conv_shortcut", dtype_, 0);
  return r;
}

// Derives the up levels from the keys present and multiplies up their scales to check the whole.
// Three upsamplers give 2 x 2 x 2 = 8 in space, and two of them with a time convolution give 4 in
// time. The final unpatchify doubles space once more, to 16.
Wan22VAEDecoder::Wan22VAEDecoder(const core::Checkpoint& ck, at::ScalarType dtype) : dtype_(dtype) {
  postQuant_ = loadConv(ck, "post_quant_conv", dtype_, 0);
  convIn_ = loadCausal(ck, "decoder.conv_in");
  mid1_ = loadRes(ck, "decoder.mid_block.resnets.0");
  attnNorm_ = loadGamma(ck, "decoder.mid_block.attentions.0.norm", dtype_);
  toQKV_ = loadConv(ck, "decoder.mid_block.attentions.0.to_qkv", dtype_, 0);
  proj_ = loadConv(ck, "decoder.mid_block.attentions.0.proj", dtype_, 0);
  mid2_ = loadRes(ck, "decoder.mid_block.resnets.1");
  int64_t space = 1, time = 1;
  const int64_t levels = core::numberedStack(ck, "decoder.up_blocks", {"resnets.0.conv1.weight"});
  for (int64_t i = 0; i < levels; ++i) {
    const std::string p = numbered("decoder.up_blocks.", i);
    UpBlock b;
    const int64_t resnets = core::numberedStack(ck, p + ".resnets", resBlockNeeds());
    for (int64_t j = 0; j < resnets; ++j)
      b.resnets.push_back(loadRes(ck, p + numbered(".resnets.", j)));
    if (ck.has(p + ".upsampler.resample.1.weight")) {
      Upsampler u{loadConv(ck, p + ".upsampler.resample.1", dtype_, 0), std::nullopt};
      if (ck.has(p + ".upsampler.time_conv.weight")) u.timeConv = loadCausal(ck, p + ".upsampler.time_conv");
      // 2 when the level also doubles time, 1 when it doubles space alone. The value doubles as
      // the switch for the duplicating shortcut in upFrom().
      b.dupTime = u.timeConv ? 2 : 1;
      b.upsampler = std::move(u);
      space *= 2;
      time *= b.dupTime;
    }
    // The shortcut spans the whole level, so its widths are those of the first block's first
    // convolution: output channels from axis 0, input channels from axis 3.
    b.dupOut = b.resnets.front().conv1.taps.front().size(0);
    const int64_t in = b.resnets.front().conv1.taps.front().size(3);
    // dupUp() repeats each input channel a whole number of times, so the values needed per
    // position must be a multiple of the input width. This also rejects a bad checkpoint at load
    // rather than in the middle of a decode.
    if (b.dupTime > 0 && (b.dupOut * b.dupTime * 4) % in != 0)
      throw core::LoadError::unsupported(p + ": the shortcut's " + std::to_string(b.dupOut * b.dupTime * 4) +
                                         " values per position do not divide among " + std::to_string(in) +
                                         " input channels");
    upBlocks_.push_back(std::move(b));
  }
  normOut_ = loadGamma(ck, "decoder.norm_out", dtype_);
  convOut_ = loadCausal(ck, "decoder.conv_out");
  if (space != 8 || time != 4 || convOut_.taps.front().size(0) != 12 || postQuant_.in() != 48)
    throw core::LoadError::unsupported(
        ck.path() + ": the VAE decoder's up blocks scale space by " + std::to_string(space) + " and time by " +
        std::to_string(time) + " into " + std::to_string(convOut_.taps.front().size(0)) + " patch channels from " +
        std::to_string(postQuant_.in()) + " latent channels; PAN 2 needs 8, 4, 12 and 48 (16x frames, 1 + 4 (T - 1))");
}

// Upsamples without weights by repeating channels and spreading the copies over time, rows and
// columns. With C = 1024, out = 512 and factorT = 1, r is 2, so output channel 0 takes its upper
// row from input channel 0 and its lower row from channel 1.
at::Tensor Wan22VAEDecoder::dupUp(const at::Tensor& x, int64_t out, int64_t factorT, bool first) {
  const int64_t F = x.size(0), H = x.size(1), W = x.size(2), C = x.size(3);
  const int64_t r = out * factorT * 4 / C;
  at::Tensor y = x.repeat_interleave(r, 3).reshape({F, H, W, out, factorT, 2, 2});
  y = y.permute({0, 4, 1, 5, 2, 6, 3}).reshape({factorT * F, 2 * H, 2 * W, out});
  // The first latent frame stands for a single output frame, so the leading factorT - 1 copies are
  // dropped: with factorT = 2, two frames become one.
  if (first && factorT > 1) y = y.narrow(0, factorT - 1, y.size(0) - (factorT - 1));
  return y;
}

// Here the column offset comes before the row offset, the reverse of the transformer's patches:
// feature 6 = 4 x 1 + 2 x 1 + 0 is channel 1, column 1, row 0. Swapping the two would transpose
// every 2 x 2 patch.
at::Tensor Wan22VAEDecoder::unpatchify(const at::Tensor& x) {
  const int64_t F = x.size(0), h = x.size(1), w = x.size(2);
  return x.reshape({F, h, w, 3, 2, 2}).permute({0, 1, 5, 2, 4, 3}).reshape({F, 2 * h, 2 * w, 3});
}

at::Tensor Wan22VAEDecoder::res(const at::Tensor& x, const ResBlock& b, Cache& cache) const {
  const at::Tensor s = b.shortcut ? conv(x, *b.shortcut) : x;
  at::Tensor r = causal(sigmoidLinear(norm(x, b.norm1)), b.conv1, cache);
  r = causal(sigmoidLinear(norm(r, b.norm2)), b.conv2, cache);
  return r + s;
}

// Runs one level on each frame of x and recurses before taking the next. A frame's descendants are
// thus all appended to out before its successor's, which keeps out in time order. Past the last
// level the output head runs and the recursion ends.
void Wan22VAEDecoder::upFrom(size_t level, const at::Tensor& x, Cache& cache, bool first,
                             std::vector<at::Tensor>& out) const {
  if (level == upBlocks_.size()) {
    out.push_back(causal(sigmoidLinear(norm(x, normOut_)), convOut_, cache));
    return;
  }
  const UpBlock& b = upBlocks_[level];
  // Depth first, one frame at a time: a temporal convolution fed its frames one by one reads and
  // keeps the same history as fed them together, and only one frame per level is ever alive.
  for (int64_t f = 0; f < x.size(0); ++f) {
    const at::Tensor t = x.narrow(0, f, 1);
    at::Tensor y = t;
    for (const ResBlock& r : b.resnets) y = res(y, r, cache);
    if (b.upsampler) {
      if (b.upsampler->timeConv) y = timeUpsample(y, *b.upsampler->timeConv, cache);
      y = conv(core::upsampleNearest2x(y), b.upsampler->conv);
    }
    // The shortcut starts from the level's input t, not from the blocks' output, and has to match
    // y in frames, size and channels.
    if (b.dupTime > 0) y = y + dupUp(t, b.dupOut, b.dupTime, first);
    // Evaluated before descending, so that the deeper levels start from a finished tensor instead
    // of repeating or holding this level's work.
    core::eval(y);
    upFrom(level + 1, y, cache, first, out);
  }
}

at::Tensor Wan22VAEDecoder::middle(const at::Tensor& z, Cache& cache) const {
  at::Tensor x = causal(z, convIn_, cache);
  x = res(x, mid1_, cache);
  x = attention(x, attnNorm_, toQKV_, proj_);
  x = res(x, mid2_, cache);
  core::eval(x);
  return x;
}

// Decodes one latent frame. The up levels leave their pieces in out, joined along the frame axis
// unless there is just one.
at::Tensor Wan22VAEDecoder::chunk(const at::Tensor& z, Cache& cache, bool first) const {
  const at::Tensor x = middle(z, cache);
  std::vector<at::Tensor> out;
  upFrom(0, x, cache, first, out);
  return out.size() == 1 ? out.front() : at::cat(out, 0);
}

at::Tensor Wan22VAEDecoder::decode(const at::Tensor& latents, const FrameCallback& onFrames) const {
  if (latents.dim() != 4 || latents.size(0) != 48)
    throw std::invalid_argument("the latents are not [48, T, h, w]");
  const at::Tensor mean = at::tensor(latentsMean()).reshape({1, 1, 1, 48});
  const at::Tensor std = at::tensor(latentsStd()).reshape({1, 1, 1, 48});
  // One latent frame at a time, from denormalising on: nothing but the latents grows with T.
  const at::Tensor x = latents.permute({1, 2, 3, 0});
  // The history lives for one call, so separate decodes start afresh and the decoder itself stays
  // unchanged.
  Cache cache;
  std::vector<at::Tensor> kept;
  for (int64_t i = 0; i < x.size(0); ++i) {
    core::Cancellation::check();
    // Undoes the latent normalisation in float32 before converting to the decoder's type: a value
    // of 1 in channel 0 becomes 0.4765 - 0.2289 = 0.2476.
    const at::Tensor z = conv((x.narrow(0, i, 1).to(at::kFloat) * std + mean).to(dtype_).contiguous(), postQuant_);
    const at::Tensor y = chunk(z, cache, i == 0);
    // Maps -1..1 to 0..1 and clamps overshoot: 0 becomes 0.5, while 1.2 would give 1.1 and is held
    // at 1.
    at::Tensor frames = at::clamp((unpatchify(y).to(at::kFloat) + 1) / 2, 0, 1).contiguous();
    core::eval(frames);
    if (onFrames) onFrames(frames);
    else kept.push_back(std::move(frames));
  }
  // Reached with nothing kept when a callback took the frames or T is 0; the caller then gets an
  // empty one-dimensional tensor, not a four-dimensional one.
  if (kept.empty()) return at::empty({0}, at::kFloat);
  return at::cat(kept, 0);
}

}  // namespace pan2

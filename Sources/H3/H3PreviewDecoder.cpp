/*
 * Turns latents into RGB frames through an input convolution, three levels of memory blocks and an
 * output convolution. decode() walks the latent in chunks, calls run() on each and trims and emits
 * the result. State between chunks lives in a memory vector owned by decode(), so the decoder
 * itself stays unchanged and chunks must be run in time order. Weights are kept in the requested
 * type and in the work type, and results are rounded back through rounded().
 */
#include "H3/H3PreviewDecoder.hpp"

#include <stdexcept>

#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/Convolution.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

const char* const kNotTaehv = "not the H3 taehv decoder (taeh3.safetensors)";

H3PreviewDecoder::Conv load(const core::Checkpoint& ck, const std::string& key, at::ScalarType dtype) {
  H3PreviewDecoder::Conv c;
  c.weight = ck.tensor(key + ".weight").to(dtype).contiguous();
  // conv() pads by half the kernel height, which keeps the image size only for odd kernels: 3 pads
  // 1, and 1 pads 0.
  if (c.weight.dim() != 4 || c.weight.size(2) % 2 == 0) throw core::LoadError::unsupported(kNotTaehv);
  if (auto b = ck.optionalTensor(key + ".bias")) {
    core::requireVector(ck, key + ".bias", *b, c.weight.size(0));
    c.bias = b->to(dtype).contiguous();
  }
  const at::ScalarType work = core::computeType(dtype);
  c.workWeight = c.weight.to(work).contiguous();
  if (c.bias.defined()) c.workBias = c.bias.to(work).contiguous();
  return c;
}

// ReLU: of a rounded value, itself rounded.
at::Tensor rectify(const at::Tensor& x) { return at::clamp_min(x, 0); }

}  // namespace

H3PreviewDecoder::H3PreviewDecoder(const core::Checkpoint& ck, bool halfSize, at::ScalarType dtype)
    : dtype_(dtype), work_(core::computeType(dtype)), halfSize_(halfSize) {
  convIn_ = load(ck, "decoder.1", dtype);
  // Each level takes its keys from a base index: for 3, the blocks are 3, 4 and 5, grow is 7 and
  // conv is 8.
  for (int64_t s : {3, 9, 15}) {
    Level level;
    level.grow = load(ck, "decoder." + std::to_string(s + 4) + ".conv", dtype);
    for (int64_t i = 0; i < 3; ++i) {
      const auto p = "decoder." + std::to_string(s + i) + ".conv.";
      level.blocks.push_back({load(ck, p + "0", dtype), load(ck, p + "2", dtype), load(ck, p + "4", dtype)});
    }
    level.growStride = level.grow.weight.size(0) / level.grow.weight.size(1);
    level.conv = load(ck, "decoder." + std::to_string(s + 5), dtype);
    levels_.push_back(std::move(level));
  }
  convOut_ = load(ck, "decoder.22", dtype);
  const bool strides = levels_[0].growStride == 1 && levels_[1].growStride == 2 && levels_[2].growStride == 2;
  if (convIn_.weight.size(1) != 24 || convOut_.weight.size(0) != 12 || !strides)
    throw core::LoadError::unsupported(kNotTaehv);
  for (const auto& level : levels_) {
    // growStride came from an integer division, so this rejects a remainder: 130 outputs over 64
    // inputs would give 2, but 2 * 64 is 128.
    if (level.grow.weight.size(0) != level.growStride * level.grow.weight.size(1))
      throw core::LoadError::unsupported(kNotTaehv);
  }
}

// Rounds the chunk count up: 5 latent frames give 17 - 12 = 5 frames, 6 to 10 give 34 - 12 = 22,
// and 0 gives 0.
int64_t H3PreviewDecoder::frames(int64_t latentFrames) {
  return std::max<int64_t>(0, 17 * ((latentFrames + 4) / 5) - 12);
}

at::Tensor H3PreviewDecoder::rounded(at::Tensor t) const {
  // Works in place on storage shared with the argument, so callers must pass a fresh result, never
  // a tensor still needed unrounded.
  if (work_ != dtype_) core::roundInPlace(t, dtype_);
  return t;
}

at::Tensor H3PreviewDecoder::conv(const Conv& c, const at::Tensor& x) const {
  const int64_t pad = c.weight.size(2) / 2;
  return rounded(core::convolution(x, c.workWeight, c.workBias, {1, 1}, {pad, pad}));
}

at::Tensor H3PreviewDecoder::run(const at::Tensor& input, std::vector<at::Tensor>& memory) const {
  // The input's squashing in float32, rounded once.
  auto x = rounded(3 * at::tanh(input.to(work_) / 3));
  x = rectify(conv(convIn_, x));
  size_t j = 0;
  for (size_t l = 0; l < levels_.size(); ++l) {
    const auto& level = levels_[l];
    for (const auto& block : level.blocks) {
      const int64_t n = x.size(0);
      auto before = memory[j].defined() ? memory[j] : at::zeros_like(x.narrow(0, 0, 1));
      // Pairs every frame with the one before it. The first frame takes the last frame of the
      // preceding chunk, or zeros at the start, so the old memory must be read before the next
      // line replaces it.
      auto previous = n > 1 ? at::cat({before, x.narrow(0, 0, n - 1)}, 0) : before;
      memory[j] = x.narrow(0, n - 1, 1).contiguous();
      auto h = rectify(conv(block.c0, at::cat({x, previous}, 1)));
      x = rectify(rounded(conv(block.c4, rectify(conv(block.c2, h))) + x));
      ++j;
    }
    // Skipping the last doubling leaves 2 * 2 from the levels, times 2 from the final pixel
    // rearrangement: 8 instead of 16.
    if (!(halfSize_ && l + 1 == levels_.size())) {
      x = at::upsample_nearest2d(x, {x.size(2) * 2, x.size(3) * 2});
    }
    x = conv(level.grow, x);
    if (const int64_t s = level.growStride; s >= 2) {
      const int64_t frames = x.size(0), c = x.size(1) / s;
      // Channels become time: every frame splits into s consecutive frames, so a chunk of 5 grows
      // to 10 and then 20 over the last two levels.
      x = x.reshape({frames * s, c, x.size(2), x.size(3)});
    }
    x = conv(level.conv, x);
  }
  x = conv(convOut_, rectify(x));
  const int64_t frames = x.size(0), h = x.size(2), w = x.size(3);
  // The 12 channels are 3 colours times a 2 x 2 pixel cell, spread out here with colour moved
  // last.
  x = x.reshape({frames, 3, 2, 2, h, w}).permute({0, 4, 2, 5, 3, 1}).reshape({frames, 2 * h, 2 * w, 3});
  return x.to(at::kFloat).clamp(0, 1);
}

void H3PreviewDecoder::decode(const at::Tensor& latents, std::optional<int64_t> limit,
                              const Emit& emit) const {
  if (latents.dim() != 5 || latents.size(1) != 24)
    throw std::invalid_argument("preview decode needs latents [B, 24, T, h, w], got " + core::shapeText(latents));
  const int64_t t = latents.size(2);
  int64_t budget = frames(t);
  if (limit && *limit < budget) budget = *limit;
  if (budget <= 0) return;
  std::vector<at::Tensor> memory(9);
  int64_t delivered = 0;
  for (int64_t d = 0; d < t && delivered < budget;) {
    const int64_t n = std::min(chunk, t - d);
    auto x = latents[0].narrow(1, d, n).permute({1, 0, 2, 3}).to(dtype_).to(work_).contiguous();
    auto out = run(x, memory);
    // The first 3 frames of every pass are dropped, so a full chunk yields 17 of 20. With 10
    // latent frames and a limit of 20, the first pass emits 17 and the second stops at end = 6,
    // emitting 3.
    const int64_t end = std::min(budget + 3 - delivered, out.size(0));
    auto kept = out.narrow(0, 3, std::max<int64_t>(end - 3, 0)).contiguous();
    core::eval(kept);
    core::eval(memory);
    emit(kept);
    delivered += kept.size(0);
    d += n;
  }
}

}  // namespace h3

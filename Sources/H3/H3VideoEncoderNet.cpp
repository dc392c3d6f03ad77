/*
 * Loads the encoder's weights and runs the network that turns a prepared clip into raw moments.
 * The constructor reads six levels of two residual blocks through EncoderLoader, and moments then
 * walks the same structure in order, each convolution padding its own input. Values are held in
 * the work type but rounded to dtype after each convolution, activation and residual sum, so the
 * result follows dtype's arithmetic. Tracing and profiling observe the stages, and tracing also
 * takes a split path through each block's first norm.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "H3/H3VideoEncoder.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Compute/ChannelGroupNorm.hpp"
#include "VelmoraCore/Compute/Convolution.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;

// Strides per level: the spatial ones multiply to 16 and the temporal ones to 4, so 17 frames of
// 256 x 256 become 5 of 16 x 16. The last two levels have stride 1 on both and so load no
// downsampling convolution.
constexpr int64_t kSpatialStride[6] = {2, 2, 2, 2, 1, 1};
constexpr int64_t kTemporalStride[6] = {1, 2, 2, 1, 1, 1};

// [B, C, T, H, W] as the channels-last [B, T, H, W, C] that traces and profiles show.
at::Tensor channelsLast(const at::Tensor& x) { return x.permute({0, 2, 3, 4, 1}); }

// [B, C, T, H, W] as the group norm's rows [B, C, T, H W]: statistics per frame.
at::Tensor frameRows(const at::Tensor& x) { return x.reshape({x.size(0), x.size(1), x.size(2), x.size(3) * x.size(4)}); }

struct EncoderLoader {
  const core::Checkpoint& ck;
  std::string file;
  at::ScalarType dtype, work;

  H3VideoEncoder::Conv conv(const std::string& name, int64_t strideT, int64_t strideS,
                            int64_t padT, int64_t padS) const {
    H3VideoEncoder::Conv c;
    c.weight = ck.tensor(name + ".weight").to(dtype).contiguous();
    c.bias = ck.tensor(name + ".bias").to(dtype).contiguous();
    // The forward pass puts 2 * padT zero frames in front, so only a temporal kernel of 2 * padT +
    // 1 keeps the frame count at stride 1; padT = 1 needs 3. With padT = 0 the temporal size is
    // not checked.
    if (c.weight.dim() != 5 || (padT >= 1 && c.weight.size(2) != 2 * padT + 1)) {
      throw LoadError::unsupported(file + ": " + name + ".weight is " + core::shapeText(c.weight) +
                                   ", expected [out, in, " + std::to_string(2 * padT + 1) + ", kH, kW]");
    }
    core::requireVector(ck, name + ".bias", c.bias, c.weight.size(0));
    core::materialize({c.weight, c.bias});
    // If work equals dtype, these calls return the same tensors and take no extra memory.
    c.workWeight = c.weight.to(work).contiguous();
    c.workBias = c.bias.to(work).contiguous();
    c.lastTap = c.workWeight.select(2, c.workWeight.size(2) - 1).contiguous();
    c.strideT = strideT;
    c.strideS = strideS;
    c.padT = padT;
    c.padS = padS;
    return c;
  }

  H3VideoEncoder::Norm norm(const std::string& name) const {
    H3VideoEncoder::Norm n{ck.tensor(name + ".weight").to(at::kFloat).contiguous(),
                           ck.tensor(name + ".bias").to(at::kFloat).contiguous()};
    if (n.weight.numel() % 32 != 0 || n.weight.numel() == 0) {
      throw LoadError::unsupported(file + ": " + name + ".weight has " +
                                   std::to_string(n.weight.numel()) +
                                   " channels; group norm needs a multiple of 32");
    }
    core::requireVector(ck, name + ".bias", n.bias, n.weight.numel());
    return n;
  }
};

}  // namespace

H3VideoEncoder::H3VideoEncoder(const std::string& checkpointPath, at::ScalarType dtype)
    : dtype_(dtype), work_(core::computeType(dtype)) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    // Checked first so that a decoder-only file gets a clear message rather than an error about
    // some missing tensor.
    if (!ck.has("encoder.conv_in.weight")) {
      throw LoadError::unsupported(checkpointPath +
                                   " has no video encoder (a decoder-only VAE): pass the stock VAE for encoding");
    }
    const EncoderLoader l{ck, std::filesystem::path(checkpointPath).filename().string(), dtype, work_};
    convIn_ = l.conv("encoder.conv_in", 1, 1, 1, 1);
    for (int64_t level = 0; level < 6; ++level) {
      const auto p = "encoder.down." + std::to_string(level);
      Level lv;
      for (int64_t b = 0; b < 2; ++b) {
        const auto q = p + ".block." + std::to_string(b);
        ResBlock rb{l.norm(q + ".norm1"), l.conv(q + ".conv1", 1, 1, 1, 1), l.norm(q + ".norm2"),
                    l.conv(q + ".conv2", 1, 1, 1, 1), std::nullopt};
        // The file decides whether there is a shortcut; without one, the block adds its input
        // unchanged, which needs matching channel counts.
        if (ck.has(q + ".nin_shortcut.weight")) rb.shortcut = l.conv(q + ".nin_shortcut", 1, 1, 0, 0);
        lv.blocks.push_back(std::move(rb));
      }
      if (kSpatialStride[level] * kTemporalStride[level] >= 2) {
        lv.downsample = l.conv(p + ".downsample.conv", kTemporalStride[level], kSpatialStride[level], 1, 0);
        // padS is 0 for this layer because the flag makes the forward pass pad by its own rule
        // instead.
        lv.downsample->downsample = kSpatialStride[level] == 2;
      }
      levels_.push_back(std::move(lv));
    }
    normOut_ = l.norm("encoder.norm_out");
    convOut_ = l.conv("encoder.conv_out", 1, 1, 1, 1);
    quantConv_ = l.conv("quant_conv", 1, 1, 0, 0);
    if (quantConv_.weight.size(0) != 48) {
      throw LoadError::unsupported(l.file + ": quant_conv.weight has " +
                                   std::to_string(quantConv_.weight.size(0)) +
                                   " outputs, expected 48 (mean and log-variance of 24 channels)");
    }
    stats_ = H3VideoDecoder::latentStats(ck);
    ck.release();
  });
}

// Mirrors around the edge position without repeating it: a b c d padded by 1 on both sides becomes
// b a b c d c. That is why a padding as large as the axis is refused.
at::Tensor H3VideoEncoder::reflectPad(const at::Tensor& x, int64_t axis, int64_t before, int64_t after) {
  if (before < 1 && after < 1) return x;
  const int64_t n = x.size(axis);
  if (before >= n || after >= n)
    throw std::invalid_argument("reflect padding by " + std::to_string(std::max(before, after)) +
                                " needs more than that many positions, got " + std::to_string(n));
  std::vector<at::Tensor> parts;
  for (int64_t i = before; i >= 1; --i) parts.push_back(x.narrow(axis, i, 1));
  parts.push_back(x);
  for (int64_t i = n - 2; i >= n - 1 - after; --i) parts.push_back(x.narrow(axis, i, 1));
  return at::cat(parts, axis);
}

// Works in place on the storage behind t, so pass a freshly made tensor, not one still needed
// unrounded.
at::Tensor H3VideoEncoder::rounded(at::Tensor t) const {
  if (work_ != dtype_) core::roundInPlace(t, dtype_);
  return t;
}

namespace {

// Height and width (axes 3 and 4) reflect-padded by `before` and `after` each: in one pass of
// ATen's float32 kernel where it takes x (a twentieth of the time of the concatenations), else
// axis by axis.
at::Tensor padSpatially(const at::Tensor& x, int64_t before, int64_t after) {
  const int64_t most = std::max(before, after);
  if (x.scalar_type() == at::kFloat && x.size(3) > most && x.size(4) > most) {
    const int64_t b = x.size(0), c = x.size(1), t = x.size(2), h = x.size(3), w = x.size(4);
    // Channels and frames are folded into one axis for the 2-D kernel, which pads each plane by
    // itself; the view unfolds them in the same order.
    return at::reflection_pad2d(x.reshape({b, c * t, h, w}), {before, after, before, after})
        .view({b, c, t, h + before + after, w + before + after});
  }
  return H3VideoEncoder::reflectPad(H3VideoEncoder::reflectPad(x, 3, before, after), 4, before, after);
}

}  // namespace

at::Tensor H3VideoEncoder::conv(const Conv& c, const at::Tensor& input) const {
  at::Tensor x = input;
  if (c.downsample) {
    x = padSpatially(x, 0, 1);
  } else if (c.padS >= 1) {
    x = padSpatially(x, c.padS, c.padS);
  }
  // One frame sees only the last temporal tap: a 2-D convolution, which oneDNN runs faster.
  if (x.size(2) == 1 && (c.padT >= 1 || c.workWeight.size(2) == 1)) {
    // Skipping the zero frames loses nothing, as the taps that would meet them add nothing. With
    // padT = 0 the shortcut needs a kernel of temporal size 1, whose axis is squeezed away
    // instead.
    const at::Tensor w = c.padT >= 1 ? c.lastTap : c.workWeight.squeeze(2);
    return rounded(core::convolution(x.squeeze(2), w, c.workBias, {c.strideS, c.strideS}, {0, 0}).unsqueeze(2));
  }
  // Padding goes only in front of time, so an output frame never depends on later input. With
  // stride 2 and a kernel of 3, 17 frames become (17 + 2 - 3) / 2 + 1 = 9, and 9 become 5.
  if (c.padT >= 1) {
    auto shape = x.sizes().vec();
    shape[2] = 2 * c.padT;
    x = at::cat({at::zeros(shape, x.options()), x}, 2);
  }
  return rounded(core::convolution(x, c.workWeight, c.workBias, {c.strideT, c.strideS, c.strideS}, {0, 0, 0}));
}

// The plain norm, left unrounded in float32 for act to finish; moments takes this route only when
// tracing.
at::Tensor H3VideoEncoder::groupNorm(const at::Tensor& x, const Norm& norm) const {
  return core::channelGroupNorm(frameRows(x), norm.weight, norm.bias, 32, eps_, core::NormActivation::none, at::kFloat)
      .view(x.sizes());
}

at::Tensor H3VideoEncoder::act(const at::Tensor& normed) const { return core::siluRounded(normed, dtype_, work_); }

at::Tensor H3VideoEncoder::normAct(const at::Tensor& x, const Norm& norm) const {
  return core::channelGroupNorm(frameRows(x), norm.weight, norm.bias, 32, eps_, core::NormActivation::silu, dtype_,
                                work_)
      .view(x.sizes());
}

bool H3VideoEncoder::profilingEnabled(const char* value) { return value && std::strcmp(value, "1") == 0; }

at::Tensor H3VideoEncoder::moments(const at::Tensor& input, const Trace& trace) const {
  const bool profile = profilingEnabled(std::getenv("VELMORA_ENCODE_PROFILE"));
  auto clock = std::chrono::steady_clock::now();
  // Evaluates t before reading the clock, so pending work is charged to the stage that made it.
  // Each lap measures from the previous one.
  auto lap = [&](const std::string& name, const at::Tensor& t) {
    if (!profile) return;
    core::eval(t);
    const auto now = std::chrono::steady_clock::now();
    std::printf("    encode %s %s: %.3fs\n", name.c_str(), core::shapeText(channelsLast(t)).c_str(),
                std::chrono::duration<double>(now - clock).count());
    std::fflush(stdout);
    clock = now;
  };
  // Traces show dtype's values in dtype, the norms' float32 ones in float32.
  auto report = [&](const std::string& name, const at::Tensor& t) {
    if (trace) trace(name, channelsLast(t.scalar_type() == work_ ? t.to(dtype_) : t));
  };
  auto y = conv(convIn_, input.to(work_));
  report("conv_in", y);
  lap("conv_in", y);
  for (size_t level = 0; level < levels_.size(); ++level) {
    for (size_t b = 0; b < 2; ++b) {
      const auto& rb = levels_[level].blocks[b];
      const auto name = "down" + std::to_string(level) + ".block" + std::to_string(b);
      at::Tensor h;
      // Tracing needs the norm's value before the activation, so it runs the norm and act apart.
      // Both branches must give the same h, or a trace would no longer describe the normal run.
      if (trace) {
        auto n1 = groupNorm(y, rb.norm1);
        if (trace) trace(name + ".norm1", channelsLast(n1));
        h = conv(rb.conv1, act(n1));
      } else {
        h = conv(rb.conv1, normAct(y, rb.norm1));
      }
      report(name + ".conv1", h);
      h = conv(rb.conv2, normAct(h, rb.norm2));
      // y still holds the block's input here, for the shortcut to read, and is replaced only after
      // the sum.
      y = rounded(h + (rb.shortcut ? conv(*rb.shortcut, y) : y));
      report(name, y);
    }
    if (levels_[level].downsample) {
      y = conv(*levels_[level].downsample, y);
      report("down" + std::to_string(level) + ".downsample", y);
    }
    lap("level " + std::to_string(level), y);
  }
  y = conv(convOut_, normAct(y, normOut_));
  report("conv_out", y);
  auto m = conv(quantConv_, y).to(dtype_);
  report("quant_conv", m);
  lap("out", y);
  return m;
}

}  // namespace h3

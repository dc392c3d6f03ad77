#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "H3/H3VideoEncoder.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::LoadError;

constexpr int64_t kSpatialStride[6] = {2, 2, 2, 2, 1, 1};
constexpr int64_t kTemporalStride[6] = {1, 2, 2, 1, 1, 1};

// [B, C, T, H, W] as the channels-last [B, T, H, W, C] that traces and profiles show.
at::Tensor channelsLast(const at::Tensor& x) { return x.permute({0, 2, 3, 4, 1}); }

struct Loader {
  const core::Checkpoint& ck;
  std::string file;
  at::ScalarType dtype;

  H3VideoEncoder::Conv conv(const std::string& name, int64_t strideT, int64_t strideS,
                            int64_t padT, int64_t padS) const {
    H3VideoEncoder::Conv c;
    c.weight = ck.tensor(name + ".weight").to(dtype).contiguous();
    c.bias = ck.tensor(name + ".bias").to(dtype).contiguous();
    if (c.weight.dim() != 5 || (padT >= 1 && c.weight.size(2) != 2 * padT + 1)) {
      throw LoadError::unsupported(file + ": " + name + ".weight is " + core::shapeText(c.weight) +
                                   ", expected [out, in, " + std::to_string(2 * padT + 1) + ", kH, kW]");
    }
    core::materialize({c.weight, c.bias});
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
    return n;
  }
};

}  // namespace

H3VideoEncoder::H3VideoEncoder(const std::string& checkpointPath, at::ScalarType dtype)
    : dtype_(dtype) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    if (!ck.has("encoder.conv_in.weight")) {
      throw LoadError::unsupported(checkpointPath +
                                   " has no video encoder (a decoder-only VAE): pass the stock VAE for encoding");
    }
    const Loader l{ck, std::filesystem::path(checkpointPath).filename().string(), dtype};
    convIn_ = l.conv("encoder.conv_in", 1, 1, 1, 1);
    for (int64_t level = 0; level < 6; ++level) {
      const auto p = "encoder.down." + std::to_string(level);
      Level lv;
      for (int64_t b = 0; b < 2; ++b) {
        const auto q = p + ".block." + std::to_string(b);
        ResBlock rb{l.norm(q + ".norm1"), l.conv(q + ".conv1", 1, 1, 1, 1), l.norm(q + ".norm2"),
                    l.conv(q + ".conv2", 1, 1, 1, 1), std::nullopt};
        if (ck.has(q + ".nin_shortcut.weight")) rb.shortcut = l.conv(q + ".nin_shortcut", 1, 1, 0, 0);
        lv.blocks.push_back(std::move(rb));
      }
      if (kSpatialStride[level] * kTemporalStride[level] >= 2) {
        lv.downsample = l.conv(p + ".downsample.conv", kTemporalStride[level], kSpatialStride[level], 1, 0);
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

at::Tensor H3VideoEncoder::conv(const Conv& c, const at::Tensor& input) const {
  at::Tensor x = input;
  if (c.downsample) {
    x = reflectPad(reflectPad(x, 3, 0, 1), 4, 0, 1);
  } else if (c.padS >= 1) {
    x = reflectPad(reflectPad(x, 3, c.padS, c.padS), 4, c.padS, c.padS);
  }
  at::Tensor w = c.weight;
  if (c.padT >= 1) {
    if (x.size(2) == 1) {
      w = w.narrow(2, w.size(2) - 1, 1);
    } else {
      auto shape = x.sizes().vec();
      shape[2] = 2 * c.padT;
      x = at::cat({at::zeros(shape, x.options()), x}, 2);
    }
  }
  const std::vector<int64_t> stride{c.strideT, c.strideS, c.strideS};
  return core::float16Compute({x, w, c.bias}, [&](const std::vector<at::Tensor>& t) {
    return at::conv3d(t[0], t[1], t[2], stride);
  });
}

at::Tensor H3VideoEncoder::groupNorm(const at::Tensor& x, const Norm& norm) const {
  const int64_t b = x.size(0), c = x.size(1), t = x.size(2), h = x.size(3), w = x.size(4);
  auto g = x.to(at::kFloat).reshape({b, 32, c / 32, t, h * w});
  auto mean = g.mean({2, 4}, true);
  auto centred = g - mean;
  auto var = (centred * centred).mean({2, 4}, true);
  auto y = (centred * at::rsqrt(var + eps_)).reshape({b, c, t, h, w});
  return y * norm.weight.view({1, c, 1, 1, 1}) + norm.bias.view({1, c, 1, 1, 1});
}

at::Tensor H3VideoEncoder::act(const at::Tensor& normed) const {
  return at::silu(normed.to(dtype_).to(at::kFloat)).to(dtype_);
}

bool H3VideoEncoder::profilingEnabled(const char* value) { return value && std::strcmp(value, "1") == 0; }

at::Tensor H3VideoEncoder::moments(const at::Tensor& input, const Trace& trace) const {
  const bool profile = profilingEnabled(std::getenv("VELMORA_ENCODE_PROFILE"));
  auto clock = std::chrono::steady_clock::now();
  auto lap = [&](const std::string& name, const at::Tensor& t) {
    if (!profile) return;
    core::eval(t);
    const auto now = std::chrono::steady_clock::now();
    std::printf("    encode %s %s: %.3fs\n", name.c_str(), core::shapeText(channelsLast(t)).c_str(),
                std::chrono::duration<double>(now - clock).count());
    std::fflush(stdout);
    clock = now;
  };
  auto report = [&](const std::string& name, const at::Tensor& t) {
    if (trace) trace(name, channelsLast(t));
  };
  auto y = conv(convIn_, input);
  report("conv_in", y);
  lap("conv_in", y);
  for (size_t level = 0; level < levels_.size(); ++level) {
    for (size_t b = 0; b < 2; ++b) {
      const auto& rb = levels_[level].blocks[b];
      const auto name = "down" + std::to_string(level) + ".block" + std::to_string(b);
      auto n1 = groupNorm(y, rb.norm1);
      report(name + ".norm1", n1);
      auto h = conv(rb.conv1, act(n1));
      report(name + ".conv1", h);
      h = conv(rb.conv2, act(groupNorm(h, rb.norm2)));
      y = h + (rb.shortcut ? conv(*rb.shortcut, y) : y);
      report(name, y);
    }
    if (levels_[level].downsample) {
      y = conv(*levels_[level].downsample, y);
      report("down" + std::to_string(level) + ".downsample", y);
    }
    lap("level " + std::to_string(level), y);
  }
  y = conv(convOut_, act(groupNorm(y, normOut_)));
  report("conv_out", y);
  auto m = conv(quantConv_, y);
  report("quant_conv", m);
  lap("out", y);
  return m;
}

}  // namespace h3

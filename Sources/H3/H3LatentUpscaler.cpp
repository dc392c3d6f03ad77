/*
 * Enlarges 24-channel video latents in height and width with a convolutional network, leaving the
 * frame count alone. Latents are normalised per channel, passed through input blocks, resampled to
 * the target size, passed through output blocks and denormalised. Long single clips can instead
 * run as overlapping windows of frames whose outputs are blended by weight. An embedding of the
 * scale factor steers the residual blocks.
 */
#include "H3/H3LatentUpscaler.hpp"

#include <cmath>
#include <stdexcept>

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Convolution.hpp"
#include "VelmoraCore/Compute/StorageCompute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

// Entry i of both tables belongs to latent channel i. The same pair normalises the input and
// undoes it on the output, so the two must change together.
constexpr float kMean[24] = {0.85809034f,  -0.96065915f, 1.066164f,   -0.50903255f, -0.2727582f,
                             -1.3675414f,  -0.2553255f,  -0.26907554f, -0.5376841f, -0.04640973f,
                             0.66573703f,  0.19690128f,  -0.5460608f, -0.4035342f,  -0.23683025f,
                             0.25928453f,  -0.30133945f, 0.21134199f, -1.1206849f,  0.35819334f,
                             -0.042251438f, 0.260483f,   0.22864093f, 0.7056032f};
constexpr float kStd[24] = {1.2223774f, 1.2767264f, 1.6831775f, 1.7549455f, 1.5636216f, 2.1941435f,
                            0.9653138f, 1.0569886f, 0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f,
                            0.79968095f, 0.449889f, 0.71974f,   0.6936293f, 2.961095f,  2.76942f,
                            3.0496185f, 2.1088054f, 3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f};

at::Tensor stat(const float* v) {
  // The const_cast is only for from_blob's signature: the conversion to float16 makes a new
  // tensor, and the table is never written.
  return at::from_blob(const_cast<float*>(v), {1, 24, 1, 1, 1}, at::kFloat).to(at::kHalf);
}

// SiLU in float32, back in the input's type.
at::Tensor act(const at::Tensor& x) { return at::silu(x.to(at::kFloat)).to(x.scalar_type()); }

// Over the channel axis (1) of x.
at::Tensor pointwise(const at::Tensor& x, const H3LatentUpscaler::Linear& l) {
  // The linear layer works on the last axis, so channels move there and back.
  return core::linearForward(x.movedim(1, -1), l.weight, l.bias).movedim(-1, 1).contiguous();
}

at::Tensor channelsLast(const at::Tensor& x) { return x.permute({0, 2, 3, 4, 1}); }

}  // namespace

H3LatentUpscaler::Target H3LatentUpscaler::targetSize(int64_t latentH, int64_t latentW, int64_t width,
                                                      int64_t height, int64_t align) {
  const double a = static_cast<double>(align);
  auto side = [&](int64_t pixels) {
    // Pixels snap to a multiple of align before becoming cells of 16 pixels. With align 32, 1920 x
    // 1080 gives 120 x 68 cells, since 1080 / 32 = 33.75 rounds to 34.
    return std::max<int64_t>(1, static_cast<int64_t>(std::nearbyint(a * std::nearbyint(pixels / a) / 16.0)));
  };
  // The scale averages both axes and uses the requested pixels, not the snapped ones: from 60 x 34
  // cells, 1920 x 1080 gives about 1.993.
  const double scale = (width / (16.0 * latentW) + height / (16.0 * latentH)) / 2.0;
  return {side(height), side(width), scale};
}

at::Tensor H3LatentUpscaler::groupNorm(const at::Tensor& x, const Norm& norm) const {
  const int64_t b = x.size(0), c = x.size(1);
  // Each group's mean and variance span its channels and every frame and cell, so the result
  // depends on which frames are passed together. Float32 keeps the squares and sums from
  // overflowing or losing precision in float16.
  auto g = x.to(at::kFloat).reshape({b, groups, -1});
  auto mean = g.mean(2, true);
  auto centred = g - mean;
  auto var = (centred * centred).mean(2, true);
  std::vector<int64_t> shape(x.dim(), 1);
  shape[1] = c;
  auto y = (centred * at::rsqrt(var + 1e-5f)).reshape(x.sizes());
  return (y * norm.weight.view(shape) + norm.bias.view(shape)).to(x.scalar_type());
}

at::Tensor H3LatentUpscaler::conv(const Conv& c, const at::Tensor& x) const {
  // Half the kernel size keeps all three axes at their length for an odd kernel, such as 1 for 3.
  // Only the time size is read, so the kernel must be cubic.
  const int64_t p = c.weight.size(2) / 2;
  return core::convolution(x, c.weight, c.bias, {1, 1, 1}, {p, p, p});
}

// The embedding yields 2C values per block: the first C scale the normalised features and the last
// C shift them. The closing sum needs the block to keep x's channel count.
at::Tensor H3LatentUpscaler::resBlock(const at::Tensor& x, const ResBlock& b, const at::Tensor& e) const {
  auto h = conv(b.inConv, act(groupNorm(x, b.inNorm)));
  auto p = core::linearForward(act(e), b.emb.weight, b.emb.bias);  // [1, 2C]
  const int64_t c = h.size(1);
  auto scale = p.narrow(1, 0, c).reshape({1, c, 1, 1, 1}), shift = p.narrow(1, c, c).reshape({1, c, 1, 1, 1});
  auto g = groupNorm(h, b.outNorm);
  h = core::storageCompute({g, scale, shift}, [](const std::vector<at::Tensor>& t) { return t[0] * (1 + t[1]) + t[2]; });
  h = conv(b.outConv, act(h));
  return core::storageCompute({x, h}, [](const std::vector<at::Tensor>& t) { return t[0] + t[1]; });
}

at::Tensor H3LatentUpscaler::temporal(const at::Tensor& x, const TemporalConv& b) const {
  const int64_t c = x.size(1), k = b.dwWeight.size(2);
  // Passing c as the group count filters each channel by itself, and padding only the time axis
  // means the kernel must be 1 x 1 in space. The convolution runs in float32 without a bias, which
  // is added after the return to float16.
  auto y = core::convolution(act(groupNorm(x, b.norm)).to(at::kFloat), b.dwWeight, {}, {1, 1, 1}, {k / 2, 0, 0}, {}, c);
  y = core::storageCompute({y.to(at::kHalf), b.dwBias.view({1, c, 1, 1, 1})},
                           [](const std::vector<at::Tensor>& t) { return t[0] + t[1]; });
  auto z = pointwise(y, b.pw);
  return core::storageCompute({x, z}, [](const std::vector<at::Tensor>& t) { return t[0] + t[1]; });
}

at::Tensor H3LatentUpscaler::block(const at::Tensor& x, const Block& b, const at::Tensor& e) const {
  if (const auto* r = std::get_if<ResBlock>(&b)) return resBlock(x, *r, e);
  return temporal(x, std::get<TemporalConv>(b));
}

at::Tensor H3LatentUpscaler::resampleAxis(const at::Tensor& x, int64_t axis, int64_t m) {
  const int64_t n = x.size(axis);
  if (n == m) return x;
  std::vector<int32_t> i0(m), i1(m);
  std::vector<float> f(m);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  for (int64_t i = 0; i < m; ++i) {
    // Samples at cell centres and clamps the start at 0. Going from 2 cells to 4, the positions
    // are 0 (from -0.25), 0.25, 0.75 and 1.25.
    const float pos = std::max(0.0f, ratio * (static_cast<float>(i) + 0.5f) - 0.5f);
    i0[i] = static_cast<int32_t>(std::floor(pos));
    // At the far edge both indices name the last cell, so whatever the fraction, the blend returns
    // that cell's value.
    i1[i] = i0[i] < n - 1 ? i0[i] + 1 : i0[i];
    f[i] = pos - static_cast<float>(i0[i]);
  }
  auto lo = at::from_blob(i0.data(), {m}, at::kInt).to(at::kLong);
  auto hi = at::from_blob(i1.data(), {m}, at::kInt).to(at::kLong);
  std::vector<int64_t> shape(x.dim(), 1);
  shape[axis] = m;
  // Cloned because from_blob only borrows the vector, which dies on return; the index tensors get
  // their own storage from the conversion to kLong.
  auto w = at::from_blob(f.data(), {m}, at::kFloat).clone().view(shape);
  return x.index_select(axis, lo) * (1 - w) + x.index_select(axis, hi) * w;
}

at::Tensor H3LatentUpscaler::forwardSegment(const at::Tensor& x, double scale, int64_t h, int64_t w,
                                            const Trace& trace) const {
  auto report = [&](const std::string& name, const at::Tensor& t) {
    // Evaluates after every stage even when nobody traces, so the trace argument does not change
    // where evaluation happens.
    core::eval(t);
    if (trace) trace(name, channelsLast(t));
  };
  // The network is told how far the scale lies above 1, so doubling gives 1.0 and no enlargement
  // gives 0.
  auto s = at::full({1, 1}, static_cast<float>(scale - 1.0), at::kFloat).to(at::kHalf);
  auto e = core::linearForward(act(core::linearForward(s, embed0_.weight, embed0_.bias)), embed2_.weight, embed2_.bias);
  auto y = conv(convIn_, x);
  report("conv_in", y);
  for (size_t i = 0; i < inBlocks_.size(); ++i) {
    y = block(y, inBlocks_[i], e);
    report("in_blocks." + std::to_string(i), y);
  }
  // Width is resampled first, then height, in float32; the result returns to the type the blocks
  // run in.
  auto f = resampleAxis(resampleAxis(y.to(at::kFloat), 4, w), 3, h);
  y = f.to(y.scalar_type());
  report("interp", y);
  for (size_t i = 0; i < outBlocks_.size(); ++i) {
    y = block(y, outBlocks_[i], e);
    report("out_blocks." + std::to_string(i), y);
  }
  y = conv(convOut_, act(groupNorm(y, normOut_)));
  report("final", y);
  return y;
}

std::vector<H3LatentUpscaler::ChunkRange> H3LatentUpscaler::chunkRanges(int64_t frames, int64_t overlap) {
  std::vector<ChunkRange> out;
  for (int64_t s = 0; s < frames; s += chunk) {
    const int64_t e = std::min(frames, s + chunk);
    const int64_t a = std::max<int64_t>(0, s - overlap), b = std::min(frames, e + overlap);
    // The first four bounds count frames, but the last two index the padded clip, where frame f
    // sits at f + overlap. With a chunk of 16, an overlap of 4 and 40 frames, the second range is
    // 16-32, its output 12-36 and its window 8-40.
    out.push_back({s, e, a, b, std::max<int64_t>(0, a - overlap), b + overlap});
  }
  return out;
}

std::vector<float> H3LatentUpscaler::chunkWeights(const ChunkRange& r) {
  std::vector<float> w;
  // The ramps cover only the frames borrowed from neighbours, so a chunk at the clip's edge has
  // none there. An overlap of 4 gives 0.2, 0.4, 0.6, 0.8, then ones, then the same values falling.
  const int64_t u = r.begin - r.outBegin, v = r.outEnd - r.end;
  for (int64_t i = 1; i <= u; ++i) w.push_back(static_cast<float>(i) / static_cast<float>(u + 1));
  for (int64_t i = r.begin; i < r.end; ++i) w.push_back(1.0f);
  for (int64_t i = v; i >= 1; --i) w.push_back(static_cast<float>(i) / static_cast<float>(v + 1));
  return w;
}

at::Tensor H3LatentUpscaler::chunked(const at::Tensor& x, double scale, int64_t h, int64_t w) const {
  const int64_t t = x.size(2), o = overlap_;
  auto padded = x;
  if (o > 0) {
    // Repeats the first and last frame o times, so that windows at the clip's ends stay inside the
    // tensor.
    padded = at::cat({x.narrow(2, 0, 1).expand({-1, -1, o, -1, -1}), x,
                      x.narrow(2, t - 1, 1).expand({-1, -1, o, -1, -1})}, 2);
  }
  auto acc = at::zeros({1, convOut_.weight.size(0), t, h, w}, at::kHalf);
  auto sum = at::zeros({1, 1, t, 1, 1}, at::kHalf);
  for (const auto& r : chunkRanges(t, o)) {
    auto window = padded.narrow(2, r.windowBegin, r.windowEnd - r.windowBegin);
    // Drops the context frames: output frame outBegin sits at outBegin + o in the padded clip,
    // hence at that minus windowBegin in the window. In the example of chunkRanges this is 12 + 4
    // - 8 = 8.
    auto out = forwardSegment(window, scale, h, w).narrow(2, r.outBegin + o - r.windowBegin, r.outEnd - r.outBegin);
    auto weights = chunkWeights(r);
    auto wt = at::from_blob(weights.data(), {1, 1, static_cast<int64_t>(weights.size()), 1, 1}, at::kFloat).to(at::kHalf);
    // These are views, so the copy_ calls below write into acc and sum themselves.
    auto accPart = acc.narrow(2, r.outBegin, r.outEnd - r.outBegin);
    auto sumPart = sum.narrow(2, r.outBegin, r.outEnd - r.outBegin);
    auto weighted = core::storageCompute({out, wt}, [](const std::vector<at::Tensor>& v) { return v[0] * v[1]; });
    accPart.copy_(core::storageCompute({accPart, weighted}, [](const std::vector<at::Tensor>& v) { return v[0] + v[1]; }));
    sumPart.copy_(core::storageCompute({sumPart, wt}, [](const std::vector<at::Tensor>& v) { return v[0] + v[1]; }));
    core::eval({acc, sum});
  }
  return core::storageCompute({acc, sum}, [](const std::vector<at::Tensor>& v) {
    // The weights do not add up to 1 where chunks overlap, so the sum is divided out. Each frame
    // belongs to one chunk's own range with weight 1, which keeps the divisor at 1 or more.
    return v[0] / v[1].clamp_min(1e-8);
  });
}

at::Tensor H3LatentUpscaler::upscale(const at::Tensor& latents, int64_t width, int64_t height, bool chunking,
                                     const Trace& trace) const {
  if (latents.dim() != 5 || latents.size(1) != 24)
    throw std::invalid_argument("upscale needs latents [B, 24, T, h, w], got " + core::shapeText(latents));
  const int64_t h = latents.size(3), w = latents.size(4);
  const auto target = targetSize(h, w, width, height, 32);
  // Growing one side while shrinking the other is refused too.
  if (target.h < h || target.w < w) {
    throw std::invalid_argument("upscale target of " + std::to_string(target.w) + " x " + std::to_string(target.h) +
                                " latent cells is smaller than the input's " + std::to_string(w) + " x " +
                                std::to_string(h));
  }
  // Returns the input tensor itself, without the trip through float16 and the normalisation.
  if (target.h == h && target.w == w) return latents;
  const auto mean = stat(kMean), std = stat(kStd);
  auto x = core::storageCompute({latents.to(at::kHalf), mean, std},
                                [](const std::vector<at::Tensor>& t) { return (t[0] - t[1]) / t[2]; });
  const double scale = (width / (16.0 * w) + height / (16.0 * h)) / 2.0;
  // The chunked path needs a batch of one because its accumulators are allocated that way. It
  // takes no trace, so stages are reported only when the clip runs whole.
  auto y = chunking && latents.size(2) > chunk && latents.size(0) == 1
               ? chunked(x, scale, target.h, target.w)
               : forwardSegment(x, scale, target.h, target.w, trace);
  y = core::storageCompute({y, std, mean}, [](const std::vector<at::Tensor>& t) { return t[0] * t[1] + t[2]; });
  return y.to(latents.scalar_type());
}

}  // namespace h3

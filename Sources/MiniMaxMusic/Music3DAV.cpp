/*
 * Decodes latents into two-channel audio with a stack of convolutions, snake activations and
 * residual units read from a checkpoint. The constructor fills the ops list in the order decode
 * applies it, so that order is the network. decodeTiled runs decode on overlapping stretches of
 * the latents, adds the windowed results into one buffer, and divides by the summed windows to
 * undo the fades. normalize is a separate step on a waveform.
 */
#include "MiniMaxMusic/Music3DAV.hpp"

#include <algorithm>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Eval.hpp"

namespace music3 {
namespace {

at::Tensor f32(const core::Checkpoint& ck, const std::string& name) { return ck.tensor(name).to(at::kFloat); }

// w = g · v / ‖v‖ over axes 1 and 2 of v.
Music3DAV::Conv conv(const core::Checkpoint& ck, const std::string& name, int64_t dilation, int64_t padding,
                     int64_t stride, bool transposed) {
  at::Tensor v = f32(ck, name + ".weight_v"), g = f32(ck, name + ".weight_g");
  Music3DAV::Conv c;
  c.w = (g * v / v.pow(2).sum({1, 2}, true).sqrt()).contiguous();
  c.b = f32(ck, name + ".bias");
  // Transposed kernels are laid out [in, out, width], so the output channels that the bias must
  // match are on axis 1, not 0.
  core::requireVector(ck, name + ".bias", c.b, transposed ? c.w.size(1) : c.w.size(0));
  c.dilation = dilation;
  c.padding = padding;
  c.stride = stride;
  c.transposed = transposed;
  return c;
}

Music3DAV::Op snake(const core::Checkpoint& ck, const std::string& name) {
  at::Tensor alpha = f32(ck, name + ".alpha");
  // The shape [1, channels, 1] gives each channel its own alpha across both batch rows and the
  // whole length.
  return {Music3DAV::Snake{alpha.reshape({1, -1, 1})}};
}

}  // namespace

Music3DAV::Music3DAV(const std::string& checkpointPath) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    inProjW = f32(ck, "dec_in_proj.weight");
    inProjW = inProjW.reshape({inProjW.size(0), -1});
    inProjB = f32(ck, "dec_in_proj.bias");
    const std::string p = "decoder.model.";
    ops.push_back({conv(ck, p + "0", 1, 3, 1, false)});
    // The strides multiply to 512, the growth from latent steps to samples; decodeTiled's offsets
    // need `hop` to be the samples decoded per step.
    const int64_t strides[] = {8, 8, 4, 2};
    for (int64_t b = 1; b <= 4; ++b) {
      const int64_t s = strides[b - 1];
      const std::string q = p + std::to_string(b) + ".block";
      ops.push_back(snake(ck, q + ".0"));
      // With a kernel of 2 * s and even s, this padding of s / 2 makes the output s times as long:
      // (L - 1) * s - s + 2 * s = L * s.
      ops.push_back({conv(ck, q + ".1", 1, (s + 1) / 2, s, true)});
      const int64_t dilations[] = {1, 3, 9};
      for (int64_t u = 2; u <= 4; ++u) {
        const int64_t d = dilations[u - 2];
        const std::string r = q + "." + std::to_string(u) + ".block";
        Residual unit;
        unit.ops.push_back(snake(ck, r + ".0"));
        // Padding 3 * d keeps the length for a kernel of 7, which spans 6 * d steps; the residual
        // sum needs equal lengths.
        unit.ops.push_back({conv(ck, r + ".1", d, 3 * d, 1, false)});
        unit.ops.push_back(snake(ck, r + ".2"));
        unit.ops.push_back({conv(ck, r + ".3", 1, 0, 1, false)});
        ops.push_back({std::move(unit)});
      }
    }
    ops.push_back(snake(ck, p + "5"));
    ops.push_back({conv(ck, p + "6", 1, 3, 1, false)});
    ops.push_back({Tanh{}});
    core::eval({inProjW, inProjB});
  });
}

at::Tensor Music3DAV::apply(const Op& op, const at::Tensor& x) {
  if (const auto* s = std::get_if<Snake>(&op.value)) {
    // The 1e-9 avoids a division by zero: at alpha = 0 the sine term is 0 and x passes unchanged.
    return x + (1.0f / (s->alpha + 1e-9f)) * (s->alpha * x).sin().pow(2);
  }
  if (const auto* c = std::get_if<Conv>(&op.value)) {
    if (c->transposed) return at::conv_transpose1d(x, c->w, c->b, c->stride, c->padding, 0, 1, 1);
    return at::conv1d(x, c->w, c->b, c->stride, c->padding, c->dilation);
  }
  if (const auto* r = std::get_if<Residual>(&op.value)) {
    at::Tensor y = x;
    for (const Op& inner : r->ops) y = apply(inner, y);
    return x + y;
  }
  return x.tanh();
}

at::Tensor Music3DAV::decode(const at::Tensor& latents) const {
  const int64_t l = latents.size(1);
  // The 128 latent channels split into two batch rows of 64, which end as the two audio channels;
  // the same weights decode both separately.
  at::Tensor x = latents.to(at::kFloat).reshape({2, 64, l});
  x = at::matmul(inProjW, x) + inProjB.view({1, -1, 1});
  for (const Op& op : ops) {
    x = apply(op, x);
    core::eval(x);
  }
  return x.reshape({2, -1});
}

std::vector<int64_t> Music3DAV::tileStarts(int64_t length, int64_t tile, int64_t overlap) {
  std::vector<int64_t> starts;
  // Starts end before length - overlap, because the previous tile already covers the rest: length
  // 100, tile 40 and overlap 10 give 0, 30, 60. overlap must be smaller than tile, or s would not
  // advance.
  for (int64_t s = 0; s < length - overlap; s += tile - overlap) starts.push_back(s);
  if (starts.empty()) starts.push_back(0);
  return starts;
}

namespace {

// The cross-fade factor of sample p of a tile of m samples: (i + 1) / ramp (in double, rounded to
// float) for the i-th sample from either end within `ramp` of it, both when both ends are.
float windowAt(int64_t p, int64_t m, int64_t ramp) {
  if (ramp >= m) return 1.0f;
  // The i + 1 keeps the factor above 0, so the summed weight can be divided by even at the song's
  // edges. With ramp 4 the fade is 0.25, 0.5, 0.75, 1.
  auto fade = [ramp](int64_t i) { return static_cast<float>(static_cast<double>(i + 1) / static_cast<double>(ramp)); };
  float w = 1.0f;
  if (p < ramp) w *= fade(p);
  if (m - 1 - p < ramp) w *= fade(m - 1 - p);
  return w;
}

struct Placed {
  int64_t offset, count, length;  // first sample, samples placed, decoded samples
};

// Divides samples [begin, end) of `out`, which no later tile reaches, by the sum of the windows
// placed over them, taken in tile order from 0 as a whole-song weight array would hold it.
void divideFinished(at::Tensor& out, const std::vector<Placed>& placed, int64_t begin, int64_t end, int64_t ramp) {
  if (end <= begin) return;
  at::Tensor weight = at::zeros({1, end - begin}, at::kFloat);
  float* w = weight.data_ptr<float>();
  for (const Placed& t : placed) {
    for (int64_t s = std::max(begin, t.offset); s < std::min(end, t.offset + t.count); ++s)
      w[s - begin] += windowAt(s - t.offset, t.length, ramp);
  }
  // Divides in place through a view of `out`, so a sample must pass here once; decodeTiled's
  // `finished` sees to that.
  out.narrow(1, begin, end - begin).div_(weight);
}

}  // namespace

// Each tile's samples are divided by their weights as soon as no later tile reaches them, so only
// the song itself is held at full length, not a weight array and a quotient beside it.
int64_t Music3DAV::tileCount(int64_t length, int64_t tile, int64_t overlap) {
  return tile >= length ? 1 : static_cast<int64_t>(tileStarts(length, tile, overlap).size());
}

at::Tensor Music3DAV::decodeTiled(const at::Tensor& latents, int64_t tile, int64_t overlap,
                                  const Progress& progress) const {
  const int64_t l = latents.size(1);
  // One tile covers everything, so there is no seam to fade and no weight to divide by.
  if (tile >= l) {
    at::Tensor whole = decode(latents);
    if (progress) progress(1, 1);
    return whole;
  }
  const std::vector<int64_t> starts = tileStarts(l, tile, overlap);
  auto first = [&](size_t i) { return std::max<int64_t>(0, std::min(starts[i], l - overlap)); };
  const int64_t total = l * hop, ramp = overlap * hop;
  at::Tensor out = at::zeros({2, total}, at::kFloat);
  std::vector<Placed> placed;
  int64_t finished = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t c = first(i);
    const int64_t len = std::min(l - c, tile);
    at::Tensor y = decode(latents.narrow(1, c, len));
    const int64_t m = y.size(1);
    at::Tensor window = at::empty({m}, at::kFloat);
    float* w = window.data_ptr<float>();
    for (int64_t p = 0; p < m; ++p) w[p] = windowAt(p, m, ramp);
    const int64_t k = std::min(total - c * hop, m);
    out.narrow(1, c * hop, k).add_(y.narrow(1, 0, k) * window.narrow(0, 0, k));
    placed.push_back({c * hop, k, m});
    // Later tiles begin at or after the next start, so samples before it have their full sum.
    // After the last tile the whole remainder is finished.
    const int64_t next = i + 1 < starts.size() ? first(i + 1) * hop : total;
    divideFinished(out, placed, finished, next, ramp);
    finished = std::max(finished, next);
    core::eval(out);
    if (progress) progress(static_cast<int64_t>(i) + 1, static_cast<int64_t>(starts.size()));
  }
  return out;
}

at::Tensor Music3DAV::normalize(const at::Tensor& waveform) {
  at::Tensor x = waveform.to(at::kFloat);
  const float n = static_cast<float>(x.numel());
  const double mean = x.mean().item<double>();
  // Deviation over both channels together, with n - 1 in the divisor. The mean serves only this
  // value and is not removed from the result.
  const float sigma = std::sqrt((x - static_cast<float>(mean)).pow(2).sum().item<float>() / (n - 1.0f));
  // The divisor is at least 1, so quiet audio is not raised: sigma 0.3 divides by 1.5, while sigma
  // 0.1 gives 0.5 and divides by 1.
  return x / std::max(5.0f * sigma, 1.0f);
}

}  // namespace music3

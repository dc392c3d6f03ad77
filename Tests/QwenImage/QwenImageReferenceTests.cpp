// The whole Qwen-Image transformer (prefix and image pass) against a plain float64 pass written
// from the model's definition: the joint text and reference sequence with its half-cell grid
// offsets and span mask, softmax attention per head over the cached prefix keys and the image's
// own, pairwise rotation, tanh-gated residuals and the scale-only output norm, on the tiny int8
// ConvRot checkpoint's weights read back without the model's layers.
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/Float64Reference.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "QwenImage/QwenImageTransformer.hpp"

namespace {

using at::Tensor;
using Positions = std::vector<std::array<double, 3>>;
namespace f64 = fixtures::f64;

struct Reference {
  f64::Weights w;
  int64_t dim, layers;
  static constexpr int64_t hd = 128, C = 64;
  static constexpr double eps = 1e-6;

  struct Mod {
    Tensor scale1, gate1, scale2, gate2;
  };
  static std::string block(int64_t b) { return "transformer_blocks." + std::to_string(b) + "."; }

  Tensor temb(double t) const {
    const Tensor args = at::arange(128, at::kDouble).mul(-std::log(10000.0) / 128).exp() * t;
    const Tensor e = at::cat({at::cos(args), at::sin(args)}).unsqueeze(0);
    return w.linear("time_text_embed.timestep_embedder.linear_2",
                    f64::silu(w.linear("time_text_embed.timestep_embedder.linear_1", e)));
  }
  Mod mod(const Tensor& temb) const {
    const Tensor m = w.linear("modulation.1", f64::silu(temb)).reshape({4, dim});
    return {m[0], at::tanh(m[1]), m[2], at::tanh(m[3])};
  }
  static Tensor modNorm(const Tensor& x, const Tensor& scale) { return f64::layerNorm(x, eps) * (1 + scale); }
  std::array<Tensor, 3> qkv(int64_t b, const Tensor& n, const Positions& positions) const {
    const auto freqs = f64::ropeFrequencies({16, 56, 56}, 10000.0);
    const int64_t N = n.size(0), heads = dim / hd;
    const auto turned = [&](const std::string& name, const std::string& normName) {
      const Tensor x = w.linear(block(b) + name, n).reshape({N, heads, hd});
      return f64::ropePairs(f64::rmsNorm(x, w.tensor(block(b) + normName), eps), positions, freqs);
    };
    return {turned("attn.to_q", "attn.norm_q.weight"), turned("attn.to_k", "attn.norm_k.weight"),
            w.linear(block(b) + "attn.to_v", n).reshape({N, heads, hd})};
  }
  Tensor finish(int64_t b, const Tensor& h, const Tensor& attended, const Mod& m) const {
    const Tensor r = h + w.linear(block(b) + "attn.to_out.0", attended.reshape({h.size(0), dim})) * m.gate1;
    const Tensor up = w.linear(block(b) + "img_mlp.gate_up", modNorm(r, m.scale2));
    const int64_t half = up.size(1) / 2;
    const Tensor ff = w.linear(block(b) + "img_mlp.out", f64::silu(up.narrow(1, 0, half)) * up.narrow(1, half, half));
    return r + ff * m.gate2;
  }
  Tensor tokens(const Tensor& latent) const {
    return w.linear("img_in", latent.reshape({C, -1}).t());
  }

  // Text rows [0, slot), the reference grid, text rows [slot, L); then the target at timestep t.
  Tensor forward(const Tensor& x, double t, const Tensor& context, const Tensor& reference, int64_t slot) const {
    const Tensor e = w.linear("txt_in.out_layer", f64::geluTanh(w.linear(
                         "txt_in.in_layer", f64::rmsNorm(context, 1 + w.tensor("txt_in.text_norm.weight"), eps))));
    const int64_t L = e.size(0), h = reference.size(1), wd = reference.size(2), H = x.size(1), W = x.size(2);
    const Tensor seq = at::cat({e.narrow(0, 0, slot), tokens(reference), e.narrow(0, slot, L - slot)});
    const int64_t P = seq.size(0), refEnd = slot + h * wd;
    Positions positions;
    for (int64_t i = 0; i < slot; ++i) positions.push_back({double(i), double(i), double(i)});
    const double rowShift = double((h % 2) - (H % 2)) / 2, colShift = double((wd % 2) - (W % 2)) / 2;
    for (int64_t j = 0; j < h; ++j)
      for (int64_t c = 0; c < wd; ++c)
        positions.push_back({double(slot), double(j - (h - h / 2)) + rowShift, double(c - (wd - wd / 2)) + colShift});
    const double afterRef = double(slot + std::max(h, wd));
    for (int64_t i = 0; i < L - slot; ++i) positions.push_back({afterRef + i, afterRef + i, afterRef + i});
    const double next = afterRef + double(L - slot);
    // Text is causal; a reference token sees everything before its grid and all of the grid.
    Tensor allowed = at::zeros({P, P}, at::kBool);
    for (int64_t i = 0; i < P; ++i) allowed[i].narrow(0, 0, i >= slot && i < refEnd ? refEnd : i + 1).fill_(true);

    std::vector<Tensor> keys, values;
    const Mod prefixMod = mod(temb(0));
    Tensor s = seq;
    for (int64_t b = 0; b < layers; ++b) {
      const auto [q, k, v] = qkv(b, modNorm(s, prefixMod.scale1), positions);
      keys.push_back(k);
      values.push_back(v);
      if (b + 1 < layers) s = finish(b, s, f64::attention(q, k, v, allowed), prefixMod);
    }

    const Tensor tembT = temb(t);
    const Mod m = mod(tembT);
    Positions target;
    for (int64_t i = 0; i < H; ++i)
      for (int64_t j = 0; j < W; ++j) target.push_back({next, double(i - (H - H / 2)), double(j - (W - W / 2))});
    Tensor img = tokens(x);
    for (int64_t b = 0; b < layers; ++b) {
      const auto [q, k, v] = qkv(b, modNorm(img, m.scale1), target);
      img = finish(b, img, f64::attention(q, at::cat({keys[b], k}), at::cat({values[b], v})), m);
    }
    const Tensor y = w.linear("proj_out", modNorm(img, w.linear("norm_out.linear", f64::silu(tembT))));
    return y.t().reshape({C, H, W});
  }
};

TEST(QwenImageReference, ThePrefixAndImagePassMatchAPlainFloat64Pass) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwenImageDiT tiny;
  tiny.dim = 256;  // two heads
  tiny.write(dir / "dit.safetensors");
  const core::Checkpoint ck((dir / "dit.safetensors").string());
  const Reference ref{{ck}, tiny.dim, tiny.layers};
  // A 3 x 2 reference after two of five prompt rows, against a 2 x 4 target: odd against even
  // rows take the half-cell offset. Sigma 0.5 keeps the bfloat16-rounded timestep at 500.
  const Tensor context = fixtures::randomTensor({5, tiny.textWidth}, at::kFloat, 7);
  const Tensor reference = fixtures::randomTensor({64, 3, 2}, at::kFloat, 8);
  const Tensor x = fixtures::randomTensor({64, 2, 4}, at::kFloat, 9);
  const Tensor expected = ref.forward(x.to(at::kDouble), 500.0, context.to(at::kDouble), reference.to(at::kDouble), 2);
  for (const f64::Precision& precision : f64::precisions()) {
    const qwenimage::QwenImageTransformer model(ck, {}, precision.storage, precision.dtype);
    f64::expectAgreement(model(x, 0.5f, model.prefix(context, {reference}, {2}, {2, 4})), expected, precision);
  }
}

}  // namespace

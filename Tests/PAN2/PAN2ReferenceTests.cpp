// The PAN 2 transformer against a plain float64 reference written from the model's definition:
// explicit patch indexing, per-head softmax attention, the interleaved rotation and every
// modulation row, on the tiny checkpoint's dequantised weights.
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace pan2 {
namespace {

using at::Tensor;

// Recomputes the model one formula at a time for the tiny checkpoint's fixed sizes, where two
// heads of 128 make the width 256. It borrows the checkpoint, which must outlive it. context()
// prepares the text tokens; forward() takes them with the latents and returns a velocity.
struct Reference {
  const core::Checkpoint& ck;
  int64_t dim = 256, heads = 2, hd = 128;

  // The checkpoint's own layer does the product in float32 and the result is widened afterwards,
  // so these products carry float32 rounding.
  Tensor linear(const std::string& name, const Tensor& x) const {
    return ck.linear(name, at::kFloat, core::Int8Storage::resident)->forward(x.to(at::kFloat)).to(at::kDouble);
  }
  Tensor w(const std::string& name) const { return ck.tensor(name).to(at::kDouble).reshape({-1}); }
  // No mean is removed, and eps sits inside the root, so an all-zero row gives zeros instead of a
  // division by zero.
  static Tensor rms(const Tensor& x, const Tensor& weight, double eps) {
    return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * weight;
  }
  static Tensor layerNorm(const Tensor& x, double eps) {
    const Tensor mean = x.mean(-1, true);
    return (x - mean) / at::sqrt((x - mean).pow(2).mean(-1, true) + eps);
  }
  static Tensor silu(const Tensor& x) { return x * at::sigmoid(x); }
  // The split comes before the norm, so one 128-long weight serves both heads.
  Tensor splitHeads(const Tensor& x, const Tensor& norm, double eps) const {
    return rms(x.reshape({x.size(0), heads, hd}), norm, eps);
  }
  // Softmax attention per head over [n, heads, hd].
  Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v) const {
    std::vector<Tensor> outs;
    for (int64_t h = 0; h < heads; ++h) {
      const Tensor scores = at::matmul(q.select(1, h), k.select(1, h).t()) / std::sqrt(double(hd));
      outs.push_back(at::matmul(at::softmax(scores, -1), v.select(1, h)));
    }
    // Stacking on axis 1 restores [n, heads, hd], so the reshape puts each token's heads side by
    // side.
    return at::stack(outs, 1).reshape({q.size(0), dim});
  }
  Tensor context(const Tensor& text) const {
    Tensor s = linear("context_embedder.1", rms(text.to(at::kDouble), w("context_embedder.0.weight"), 1e-5));
    const std::string p = "context_refiner.0";
    const Tensor h1 = rms(s, w(p + ".norm1.weight"), 1e-5);
    const Tensor q = splitHeads(linear(p + ".attn.to_q", h1), w(p + ".attn.norm_q.weight"), 1e-5);
    const Tensor k = splitHeads(linear(p + ".attn.to_k", h1), w(p + ".attn.norm_k.weight"), 1e-5);
    const Tensor v = linear(p + ".attn.to_v", h1).reshape({-1, heads, hd});
    s = s + linear(p + ".attn.to_out.0", attention(q, k, v));
    const Tensor up = linear(p + ".ff.net.0.proj", rms(s, w(p + ".norm2.weight"), 1e-5));
    const int64_t half = up.size(1) / 2;
    // The first half of the projection is the value and the second, through SiLU, its gate.
    s = s + linear(p + ".ff.net.2", up.narrow(1, 0, half) * silu(up.narrow(1, half, half)));
    // The type embedding is added last, so the refiner does not see it.
    return s + w("context_type_embedding");
  }
  // Rotates pairs (2i, 2i + 1) of every head of token (f, y, x).
  Tensor rope(const Tensor& x, int64_t t, int64_t gh, int64_t gw) const {
    Tensor out = x.clone();
    // The axes fill a head: 16 + 56 + 56 = 128, or 64 pairs. The pair counter runs on across them,
    // so time takes pairs 0 to 7, rows 8 to 35 and columns 36 to 63.
    const int64_t axes[3] = {16, 56, 56};
    for (int64_t f = 0; f < t; ++f)
      for (int64_t y = 0; y < gh; ++y)
        for (int64_t c = 0; c < gw; ++c) {
          const int64_t token = (f * gh + y) * gw + c;
          const double position[3] = {double(f) * 2.0 / 3.0, double(y), double(c)};
          int64_t pair = 0;
          for (int a = 0; a < 3; ++a)
            for (int64_t i = 0; i < axes[a] / 2; ++i, ++pair) {
              // For frame 1, position 2/3 and i = 4 give 2/3 * 256^-0.5 = 1/24.
              const double angle = position[a] * std::pow(256.0, -2.0 * double(i) / double(axes[a]));
              // Both values come from x, not out, so the second write still uses the unrotated
              // even value.
              const Tensor even = x[token].select(1, 2 * pair), odd = x[token].select(1, 2 * pair + 1);
              out[token].select(1, 2 * pair).copy_(even * std::cos(angle) - odd * std::sin(angle));
              out[token].select(1, 2 * pair + 1).copy_(even * std::sin(angle) + odd * std::cos(angle));
            }
        }
    return out;
  }
  static Tensor gelu(const Tensor& x) { return 0.5 * x * (1 + at::tanh(0.7978845608 * (x + 0.044715 * x.pow(3)))); }

  Tensor forward(const Tensor& x, double timestep, const Tensor& ctx) const {
    const int64_t C = x.size(0), T = x.size(1), H = x.size(2), W = x.size(3), gh = H / 2, gw = W / 2;
    // H and W must be even. Slots go channel, row, column: with a 2 x 3 grid, channel 1 at frame
    // 1, row 3, column 5 lands in token (1 * 2 + 1) * 3 + 2 = 11, slot 1 * 4 + 1 * 2 + 1 = 7.
    Tensor patches = at::zeros({T * gh * gw, 4 * C}, at::kDouble);
    for (int64_t f = 0; f < T; ++f)
      for (int64_t y = 0; y < gh; ++y)
        for (int64_t c = 0; c < gw; ++c)
          for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t r = 0; r < 2; ++r)
              for (int64_t q = 0; q < 2; ++q)
                patches[(f * gh + y) * gw + c][ch * 4 + r * 2 + q] = x[ch][f][2 * y + r][2 * c + q];
    const Tensor embed = ck.tensor("x_embedder.weight").to(at::kDouble).reshape({dim, -1});
    Tensor video = at::matmul(patches, embed.t()) + ck.tensor("x_embedder.bias").to(at::kDouble);
    // 128 frequencies fall from 1 towards 1/10000; cosines, then sines, fill the 256 inputs.
    Tensor freqs = at::arange(128, at::kDouble).mul(-std::log(10000.0) / 128).exp() * timestep;
    const Tensor temb = linear("time_embedder.linear_2", silu(linear("time_embedder.linear_1",
                                                                      at::cat({at::cos(freqs), at::sin(freqs)}).unsqueeze(0))));
    const Tensor ts = silu(temb);
    Tensor text = ctx;
    const int64_t nv = video.size(0);
    for (int64_t i = 0; i < 2; ++i) {
      const std::string p = std::string("transformer_blocks.").append(std::to_string(i));
      // Six rows per stream: shift, scale and gate for attention, then the same for the
      // feed-forward. The video's depend on the timestep, the text's are a stored table.
      const Tensor m = linear(p + ".norm1.linear", ts).reshape({6, dim});
      const Tensor tt = ck.tensor(p + ".scale_shift_table_context").to(at::kDouble).reshape({6, dim});
      const auto mod = [](const Tensor& s, const Tensor& rows, int64_t shift) {
        return layerNorm(s, 1e-6) * (1 + rows[shift + 1]) + rows[shift];
      };
      const Tensor nvid = mod(video, m, 0), ntxt = mod(text, tt, 0);
      const std::string a = p + ".attn";
      // Only video tokens are rotated; text queries and keys enter without a position.
      const Tensor qv = rope(splitHeads(linear(a + ".to_q", nvid), w(a + ".norm_q.weight"), 1e-6), T, gh, gw);
      const Tensor kv = rope(splitHeads(linear(a + ".to_k", nvid), w(a + ".norm_k.weight"), 1e-6), T, gh, gw);
      const Tensor qt = splitHeads(linear(a + ".add_q_proj", ntxt), w(a + ".norm_added_q.weight"), 1e-6);
      const Tensor kt = splitHeads(linear(a + ".add_k_proj", ntxt), w(a + ".norm_added_k.weight"), 1e-6);
      // Video comes first in queries, keys and values alike, because the outputs are split again
      // at nv.
      const Tensor joint = attention(at::cat({qv, qt}), at::cat({kv, kt}),
                                     at::cat({linear(a + ".to_v", nvid), linear(a + ".add_v_proj", ntxt)}).reshape({-1, heads, hd}));
      video = video + linear(a + ".to_out.0", joint.narrow(0, 0, nv)) * m[2];
      text = text + linear(a + ".to_add_out", joint.narrow(0, nv, joint.size(0) - nv)) * tt[2];
      video = video + linear(p + ".ff.net.2", gelu(linear(p + ".ff.net.0.proj", mod(video, m, 3)))) * m[5];
      text = text + linear(p + ".ff_context.net.2", gelu(linear(p + ".ff_context.net.0.proj", mod(text, tt, 3)))) * tt[5];
    }
    const Tensor head = linear("norm_out.linear", ts).reshape({2, dim});
    const Tensor out = linear("proj_out", layerNorm(video, 1e-6) * (1 + head[0]) + head[1]);
    // Undoes the patch order for 48 output channels, so each token supplies 192 values.
    Tensor v = at::zeros({48, T, H, W}, at::kDouble);
    for (int64_t f = 0; f < T; ++f)
      for (int64_t y = 0; y < gh; ++y)
        for (int64_t c = 0; c < gw; ++c)
          for (int64_t ch = 0; ch < 48; ++ch)
            for (int64_t r = 0; r < 2; ++r)
              for (int64_t q = 0; q < 2; ++q)
                v[ch][f][2 * y + r][2 * c + q] = out[(f * gh + y) * gw + c][ch * 4 + r * 2 + q];
    return v;
  }
};

// Worst error over the reference's largest magnitude, so b must be the reference.
double relErr(const Tensor& a, const Tensor& b) {
  return (a.to(at::kDouble) - b).abs().max().item<double>() / b.abs().max().item<double>();
}
// Ignores overall scale, which relErr catches.
double cosine(const Tensor& a, const Tensor& b) {
  const Tensor x = a.to(at::kDouble).reshape({-1}), y = b.reshape({-1});
  return (x * y).sum().item<double>() / (x.norm().item<double>() * y.norm().item<double>());
}

TEST(PAN2Reference, TheContextAndTheVelocityMatchAPlainFloat64Pass) {
  fixtures::ScratchDir dir;
  fixtures::TinyPAN2DiT().write(dir / "dit.safetensors");
  const core::Checkpoint ck((dir / "dit.safetensors").string());
  const PAN2Transformer model(ck, {}, core::Int8Storage::int8);
  const Reference ref{ck};
  const Tensor text = at::randn({6, 32});
  const Tensor context = model.context(text);
  const Tensor expectedContext = ref.context(text);
  EXPECT_LT(relErr(context, expectedContext), 0.03);
  EXPECT_GT(cosine(context, expectedContext), 0.9995);

  // Makes a 2 x 2 x 3 patch grid; unequal rows and columns let a swapped axis show.
  const Tensor x = at::randn({97, 2, 4, 6});
  const Tensor out = model(x, 700.0f, context);
  // Takes the model's context, not the reference's, so the context error is not counted twice.
  const Tensor expected = ref.forward(x.to(at::kDouble), 700.0, context.to(at::kDouble));
  EXPECT_LT(relErr(out, expected), 0.05);
  EXPECT_GT(cosine(out, expected), 0.999);
}

}  // namespace
}  // namespace pan2

// The whole Ideogram 4 transformer against a plain float64 reference written from the model's
// definition: explicit patch and position indexing, per-head softmax attention, rotate-half
// rotation and every modulation piece, on a two-head, two-layer checkpoint of float32 weights.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace {

using at::Tensor;

// Recomputes the transformer step by step in float64 from the checkpoint's tensors. It keeps a
// reference to the checkpoint, which must outlive it. dim is declared before heads because the
// default for heads is computed from it: 512 / 256 = 2.
struct Reference {
  const core::Checkpoint& ck;
  int64_t dim, layers, heads = dim / 256, hd = 256;

  // Converts on each use, so the arithmetic stays in float64 although the file holds float32.
  Tensor w(const std::string& name) const { return ck.tensor(name).to(at::kDouble); }
  Tensor linear(const std::string& name, const Tensor& x) const {
    // Weights are stored as [out, in] and tokens are rows, hence the transpose. The bias is added
    // where the checkpoint has one.
    Tensor y = at::matmul(x, w(name + ".weight").t());
    if (ck.has(name + ".bias")) y = y + w(name + ".bias");
    return y;
  }
  // Divides by the root mean square of the last axis without subtracting a mean. eps sits inside
  // the root, so an all-zero row gives zeros rather than a division by zero.
  static Tensor rms(const Tensor& x, const Tensor& weight, double eps) {
    return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * weight;
  }
  static Tensor silu(const Tensor& x) { return x * at::sigmoid(x); }

  Tensor conditioning(double sigma) const {
    const int64_t half = dim / 2;
    Tensor emb = at::zeros({1, dim}, at::kDouble);
    for (int64_t j = 0; j < half; ++j) {
      // Frequencies fall from 1 at j = 0 to 1/10000 at j = half - 1, which is why the divisor is
      // half - 1. For sigma 0.99 the first argument is about 10000 * 0.01 = 100.
      const double arg = 10000.0 * (1.0 - sigma) * std::exp(-std::log(10000.0) * double(j) / double(half - 1));
      // Sines fill the first half and cosines the second, not alternating. Indexing yields views,
      // so these assignments write into emb.
      emb[0][j] = std::sin(arg);
      emb[0][half + j] = std::cos(arg);
    }
    return silu(linear("adaln_proj", linear("t_embedding.mlp_out", silu(linear("t_embedding.mlp_in", emb)))));
  }
  // Angles [N, hd / 2]: text token i at i on every axis, image token (r, c) at (65536, 65536 + r,
  // 65536 + c); frequencies 1, 4, 7, ... below 60 read the row, 2, 5, 8, ... the column. The
  // angle is a single-precision product by definition (at 65536 its rounding moves it by 1e-3).
  Tensor angles(int64_t n, int64_t h, int64_t wd) const {
    Tensor out = at::zeros({n + h * wd, hd / 2}, at::kDouble);
    for (int64_t t = 0; t < n + h * wd; ++t) {
      const bool text = t < n;
      // Image tokens run row by row: with n = 4 and wd = 5, token 11 is image token 7, at row 1
      // and column 2, so its position is (65536, 65537, 65538).
      const float pos[3] = {text ? float(t) : 65536.0f, text ? float(t) : float(65536 + (t - n) / wd),
                            text ? float(t) : float(65536 + (t - n) % wd)};
      for (int64_t k = 0; k < hd / 2; ++k) {
        const int axis = k < 60 && k % 3 != 0 ? int(k % 3) : 0;
        // The product below must stay in float; computing it in double would give the reference
        // different angles from the ones the definition asks for.
        const float inv = 1.0f / std::pow(5000000.0f, float(2 * k) / float(hd));
        out[t][k] = double(pos[axis] * inv);
      }
    }
    return out;
  }
  // Normalizes one head's queries or keys, then rotates them. Component j is paired with j + hd /
  // 2, not with its neighbour, so cos and sin have hd / 2 columns.
  Tensor normRope(const Tensor& y, const Tensor& weight, const Tensor& cos, const Tensor& sin) const {
    const Tensor n = rms(y, weight, 1e-5);
    const Tensor a = n.narrow(-1, 0, hd / 2), b = n.narrow(-1, hd / 2, hd / 2);
    return at::cat({a * cos - b * sin, b * cos + a * sin}, -1);
  }
  // One block: attention, then feed-forward, each normalized before and after and added to x. The
  // feed-forward half reads the x that attention has already updated.
  Tensor layer(int64_t i, Tensor x, const Tensor& c, const Tensor& cos, const Tensor& sin) const {
    const std::string p = "layers." + std::to_string(i);
    const Tensor m = linear(p + ".adaln_modulation", c)[0];
    // The modulation row holds four pieces of dim values: attention scale, attention gate,
    // feed-forward scale and feed-forward gate. Scales are applied as 1 + piece and gates through
    // tanh, so an all-zero row would leave x unchanged.
    auto piece = [&](int64_t k) { return m.narrow(0, k * dim, dim); };
    const int64_t N = x.size(0);
    // The middle axis of size 3 separates query, key and value, in that order; the first select
    // below picks one of them and the second picks the head.
    const Tensor qkv = linear(p + ".attention.qkv", rms(x, w(p + ".attention_norm1.weight"), 1e-5) * (1 + piece(0)))
                           .reshape({N, 3, heads, hd});
    std::vector<Tensor> outs;
    for (int64_t h = 0; h < heads; ++h) {
      const Tensor q = normRope(qkv.select(1, 0).select(1, h), w(p + ".attention.norm_q.weight"), cos, sin);
      const Tensor k = normRope(qkv.select(1, 1).select(1, h), w(p + ".attention.norm_k.weight"), cos, sin);
      // No mask is applied: text and image tokens attend to each other in both directions.
      const Tensor scores = at::matmul(q, k.t()) / std::sqrt(double(hd));
      // Values go in without normalization or rotation; those apply to queries and keys alone.
      outs.push_back(at::matmul(at::softmax(scores, -1), qkv.select(1, 2).select(1, h)));
    }
    const Tensor attention = linear(p + ".attention.o", at::cat(outs, -1));
    x = x + at::tanh(piece(1)) * rms(attention, w(p + ".attention_norm2.weight"), 1e-5);
    const Tensor f = rms(x, w(p + ".ffn_norm1.weight"), 1e-5) * (1 + piece(2));
    // A gated feed-forward: the silu of w1 multiplies w3 element by element before w2 projects
    // back.
    const Tensor g = linear(p + ".feed_forward.w2",
                            silu(linear(p + ".feed_forward.w1", f)) * linear(p + ".feed_forward.w3", f));
    return x + at::tanh(piece(3)) * rms(g, w(p + ".ffn_norm2.weight"), 1e-5);
  }
  // x [128, h, w], context [n, C] -> velocity [128, h, w].
  Tensor operator()(const Tensor& latent, double sigma, const Tensor& context) const {
    const int64_t h = latent.size(1), wd = latent.size(2), n = context.size(0);
    const Tensor x = latent.to(at::kDouble);
    Tensor tokens = at::zeros({h * wd, 128}, at::kDouble);
    // Latent channels keep the four patch positions of a feature together, while a token keeps the
    // 32 features of a patch position together: feature 1 at position 2 moves from channel 6 to
    // slot 65.
    for (int64_t r = 0; r < h; ++r)
      for (int64_t col = 0; col < wd; ++col)
        for (int64_t ch = 0; ch < 32; ++ch)
          for (int64_t p = 0; p < 4; ++p) tokens[r * wd + col][32 * p + ch] = x[4 * ch + p][r][col];
    const Tensor indicator = w("embed_image_indicator.weight");
    const Tensor img = linear("input_proj", tokens) + indicator[1];
    const Tensor txt = linear("llm_cond_proj", rms(context.to(at::kDouble), w("llm_cond_norm.weight"), 1e-6)) +
                       indicator[0];
    // Text comes first, which must agree with the order in angles and with the slice that later
    // takes the image rows from n on.
    Tensor seq = at::cat({txt, img}, 0);
    const Tensor angle = angles(n, h, wd);
    const Tensor c = conditioning(sigma);
    for (int64_t i = 0; i < layers; ++i) seq = layer(i, seq, c, at::cos(angle), at::sin(angle));
    // c has already passed through silu inside conditioning; the final layer applies it once more,
    // while the blocks use c as it is.
    const Tensor scale = 1 + linear("final_layer.adaln_modulation", silu(c))[0];
    const Tensor rows = seq.narrow(0, n, h * wd);
    const Tensor mean = rows.mean(-1, true);
    // A layer norm without learned weights: the mean is removed and the variance divides by the
    // full width, not by the width less one.
    const Tensor normed = (rows - mean) / at::sqrt((rows - mean).pow(2).mean(-1, true) + 1e-6);
    const Tensor out = linear("final_layer.linear", normed * scale);
    Tensor velocity = at::zeros({128, h, wd}, at::kDouble);
    // Undoes the token layout used on the way in and flips the sign, so that the result is
    // comparable with the model's velocity.
    for (int64_t r = 0; r < h; ++r)
      for (int64_t col = 0; col < wd; ++col)
        for (int64_t ch = 0; ch < 32; ++ch)
          for (int64_t p = 0; p < 4; ++p) velocity[4 * ch + p][r][col] = -out[r * wd + col][32 * p + ch];
    return velocity;
  }
};

TEST(Ideogram4Reference, TheTransformerMeetsAFloat64ReferenceOnAWideGrid) {
  fixtures::ScratchDir dir;
  fixtures::TinyIdeogram4DiT tiny;
  tiny.dense = true;
  tiny.dim = 512;  // two heads
  tiny.layers = 2;
  const auto path = (dir / "dit.safetensors").string();
  tiny.write(path);
  const core::Checkpoint ck(path);
  const ideogram4::Ideogram4Transformer model(ck, {}, core::Int8Storage::resident, at::kFloat);
  ASSERT_EQ(model.layerCount(), 2);
  // The sizes come from the fixture that wrote the file, so they match its tensors; heads and hd
  // keep their defaults.
  const Reference reference{ck, tiny.dim, tiny.layers};
  at::manual_seed(5);
  // The grid is 3 rows by 5 columns, so exchanging rows and columns anywhere would show up in the
  // result.
  const Tensor x = at::randn({128, 3, 5}), context = at::randn({4, tiny.textWidth});
  // Sigmas near 1 keep the timestep arguments small, where float32 holds them to 1e-5.
  for (float sigma : {0.9993f, 0.99f}) {
    const Tensor want = reference(x, sigma, context);
    const Tensor got = model(x, sigma, context).to(at::kDouble);
    ASSERT_EQ(got.sizes(), want.sizes());
    // The bound grows with the largest reference value but never drops below 2e-4, which keeps it
    // usable for small velocities.
    EXPECT_LT((got - want).abs().max().item<double>(), 2e-4 * (1 + want.abs().max().item<double>())) << sigma;
  }
}

}  // namespace

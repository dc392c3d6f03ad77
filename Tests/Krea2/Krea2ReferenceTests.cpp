// The whole Krea 2 transformer against a plain float64 pass written from the model's definition:
// explicit patch indexing, the text fusion across taps and tokens, grouped-query softmax attention
// per head with the sigmoid output gate, pairwise rotation on three axes and every modulation
// chunk, on the tiny int8 ConvRot checkpoint's weights read back without the model's layers.
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/Float64Reference.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Krea2/Krea2Transformer.hpp"

namespace {

using at::Tensor;
namespace f64 = fixtures::f64;

// Weights are looked up by checkpoint name and head counts come from the caller, in the order the
// fields are declared. The head width, patch side and epsilon are constants here, so a checkpoint
// built with other values would need them changed.
struct Reference {
  f64::Weights w;
  int64_t heads, kvHeads, textHeads;
  static constexpr int64_t hd = 128, C = 16, p = 2;
  static constexpr double eps = 1e-5;

  // The stored offset from 1.
  Tensor norm(const std::string& name) const { return 1 + w.tensor(name + ".scale"); }
  Tensor mlp(const std::string& m, const Tensor& x) const {
    return w.linear(m + ".down", f64::silu(w.linear(m + ".gate", x)) * w.linear(m + ".up", x));
  }
  // x [S, D]: one sequence; positions empty for none.
  Tensor attention(const std::string& a, const Tensor& x, int64_t qh, int64_t kvh,
                   const std::vector<std::array<double, 3>>& positions) const {
    // The projections are as wide as heads times 128, not as wide as x, and wo brings the result
    // back. Queries and keys are normalised per head before they are rotated; values are neither
    // normalised nor rotated.
    const int64_t S = x.size(0);
    Tensor q = f64::rmsNorm(w.linear(a + ".wq", x).reshape({S, qh, hd}), norm(a + ".qknorm.qnorm"), eps);
    Tensor k = f64::rmsNorm(w.linear(a + ".wk", x).reshape({S, kvh, hd}), norm(a + ".qknorm.knorm"), eps);
    if (!positions.empty()) {
      const auto freqs = f64::ropeFrequencies({32, 48, 48}, 1000.0);
      q = f64::ropePairs(q, positions, freqs);
      k = f64::ropePairs(k, positions, freqs);
    }
    const Tensor v = w.linear(a + ".wv", x).reshape({S, kvh, hd});
    const Tensor o = f64::attention(q, k, v).reshape({S, qh * hd});
    // The gate is computed from the attention's input, not its output, and scales each of the qh *
    // hd values before the last projection.
    return w.linear(a + ".wo", o * at::sigmoid(w.linear(a + ".gate", x)));
  }
  // Two residual steps, each normalising its input first. The second one normalises h, which
  // already holds the attention result. Neither uses the timestep, and the empty position list
  // switches rotation off.
  Tensor textBlock(const std::string& b, const Tensor& x) const {
    const Tensor h = x + attention(b + ".attn", f64::rmsNorm(x, norm(b + ".prenorm"), eps), textHeads, textHeads, {});
    return h + mlp(b + ".mlp", f64::rmsNorm(h, norm(b + ".postnorm"), eps));
  }
  Tensor text(const Tensor& context) const {
    const int64_t T = context.size(0);
    std::vector<Tensor> tokens;
    for (int64_t t = 0; t < T; ++t) {  // across the twelve taps of one token
      // The first axis of context[t] is the tap, so the twelve taps act as the sequence. The
      // projector, of shape [1, 12], then folds them into one vector, and stacking gives one row
      // per prompt token.
      Tensor c = context[t];
      for (int i = 0; i < 2; ++i) c = textBlock("txtfusion.layerwise_blocks." + std::to_string(i), c);
      tokens.push_back(at::matmul(w.tensor("txtfusion.projector.weight"), c).squeeze(0));
    }
    Tensor s = at::stack(tokens);  // then across the tokens
    for (int i = 0; i < 2; ++i) s = textBlock("txtfusion.refiner_blocks." + std::to_string(i), s);
    return w.linear("txtmlp.3", f64::geluTanh(w.linear("txtmlp.1", f64::rmsNorm(s, norm("txtmlp.0"), eps))));
  }
  Tensor forward(const Tensor& x, double sigma, const Tensor& context) const {
    // H and W must be even: the division truncates, so an odd last row or column would be dropped
    // on the way in and stay zero in the result.
    const int64_t H = x.size(1), W = x.size(2), h = H / p, wd = W / p;
    Tensor patches = at::zeros({h * wd, C * p * p}, at::kDouble);
    // Token i * wd + j holds one 2 x 2 patch, channel by channel, with dy before dx inside each
    // channel. Channel 3 at dy = 1, dx = 0 lands in column 3 * 4 + 2 = 14.
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < wd; ++j)
        for (int64_t c = 0; c < C; ++c)
          for (int64_t dy = 0; dy < p; ++dy)
            for (int64_t dx = 0; dx < p; ++dx) patches[i * wd + j][c * p * p + dy * p + dx] = x[c][p * i + dy][p * j + dx];
    const Tensor img = w.linear("first", patches);
    // Frequencies fall from 1 towards 1/10000 over 128 steps without reaching it, and sigma counts
    // in thousandths: 0.6 gives a first angle of 600. Cosines come before sines.
    const Tensor args = at::arange(128, at::kDouble).mul(-std::log(10000.0) / 128).exp() * (sigma * 1000);
    const Tensor emb = at::cat({at::cos(args), at::sin(args)}).unsqueeze(0);
    const Tensor temb = w.linear("tmlp.2", f64::geluTanh(w.linear("tmlp.0", emb)));
    // The blocks use this six-chunk projection, while the last layer uses temb itself, so both are
    // kept.
    const Tensor tmod = w.linear("tproj.1", f64::geluTanh(temb));
    const Tensor txt = text(context);
    const int64_t T = txt.size(0), F = txt.size(1);
    // Text tokens all sit at the origin, where rotation changes nothing. Image tokens carry row
    // and column on the second and third axes. The order has to match seq, text first.
    std::vector<std::array<double, 3>> positions(static_cast<size_t>(T), {0, 0, 0});
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < wd; ++j) positions.push_back({0, double(i), double(j)});
    Tensor seq = at::cat({txt, img});
    // The block count is read from the checkpoint: the loop ends at the first index without a
    // mod.lin tensor.
    for (int64_t k = 0; w.ck.has("blocks." + std::to_string(k) + ".mod.lin"); ++k) {
      const std::string b = "blocks." + std::to_string(k);
      // Chunks 0 to 2 are scale, shift and gate for the attention, and 3 to 5 the same for the
      // feed-forward. The scale is an offset from 1, so a zero chunk leaves the normed input as it
      // is, while a zero gate drops the branch.
      const Tensor m = (tmod + w.tensor(b + ".mod.lin")).reshape({6, F});
      const Tensor a = (1 + m[0]) * f64::rmsNorm(seq, norm(b + ".prenorm"), eps) + m[1];
      seq = seq + m[2] * attention(b + ".attn", a, heads, kvHeads, positions);
      // This reads seq after the attention was added, so the two updates cannot be computed side
      // by side.
      const Tensor bIn = (1 + m[3]) * f64::rmsNorm(seq, norm(b + ".postnorm"), eps) + m[4];
      seq = seq + m[5] * mlp(b + ".mlp", bIn);
    }
    // temb is a single row, added to both rows of the stored tensor: row 0 is the scale, row 1 the
    // shift.
    const Tensor fm = temb + w.tensor("last.modulation.lin");
    // The text rows are cut off here, having served only as attention partners for the image.
    const Tensor y = (1 + fm[0]) * f64::rmsNorm(seq.narrow(0, T, h * wd), norm("last.norm"), eps) + fm[1];
    const Tensor out = w.linear("last.linear", y);
    Tensor v = at::zeros({C, H, W}, at::kDouble);
    // The exact inverse of the patch indexing above; both must change together.
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < wd; ++j)
        for (int64_t c = 0; c < C; ++c)
          for (int64_t dy = 0; dy < p; ++dy)
            for (int64_t dx = 0; dx < p; ++dx) v[c][p * i + dy][p * j + dx] = out[i * wd + j][c * p * p + dy * p + dx];
    return v;
  }
};

TEST(Krea2Reference, TheVelocityMatchesAPlainFloat64Pass) {
  fixtures::ScratchDir dir;
  const fixtures::TinyKrea2DiT tiny;
  tiny.write(dir / "dit.safetensors");
  const core::Checkpoint ck((dir / "dit.safetensors").string());
  const Reference ref{{ck}, tiny.heads, tiny.kvHeads, tiny.textHeads};
  // A 2 x 3 patch grid, so that rows and columns cannot trade places unseen; three prompt tokens.
  const Tensor x = fixtures::randomTensor({16, 4, 6}, at::kFloat, 5);
  const Tensor context = fixtures::randomTensor({3, 12, tiny.textDim}, at::kFloat, 6);
  // Inputs are drawn as float and then widened, so both passes start from the same values.
  const Tensor expected = ref.forward(x.to(at::kDouble), 0.6, context.to(at::kDouble));
  for (const f64::Precision& precision : f64::precisions()) {
    const krea2::Krea2Transformer model(ck, {}, precision.storage, precision.dtype);
    f64::expectAgreement(model(x, 0.6f, context), expected, precision);
  }
}

}  // namespace

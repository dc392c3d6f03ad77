/*
 * Predicts a velocity shaped like the latent from a latent, a sigma and the prompt rows.
 * operator() turns sigma into one shared modulation, refines the text rows, joins them to the
 * image rows, runs the main blocks and reads the image rows back out. Hidden rows stay in
 * bfloat16, while the main blocks' norms, residual gates and gated units are computed in float32
 * and rounded when stored. The order of image rows before text rows is shared by ropeTable, the
 * concatenation and the final slice, so these three must change together.
 */
#include "MOSSImage/MOSSTransformer.hpp"

#include <cmath>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/RowPieces.hpp"
#include "VelmoraCore/Eval.hpp"

namespace mossimage {
namespace {

constexpr at::ScalarType kDtype = at::kBFloat16;

at::Tensor f32(const at::Tensor& t) { return t.to(at::kFloat); }

// The per-block norm weight folded into a modulation scale: (w (1 + m) - 1) in bfloat16, as
// float32, so that the unit norm times (1 + k) carries both.
at::Tensor foldedScale(const at::Tensor& weight, const at::Tensor& m) {
  // With bfloat16 inputs, a bfloat16 one keeps the sum, the product and the difference rounded to
  // bfloat16 at every step. Working in float32 from the start would give slightly different
  // scales.
  const at::Tensor one = at::ones({}, at::TensorOptions().dtype(kDtype));
  return f32(weight * (one + m) - one);
}

// The float32 operations of the block run over pieces of rows (core::forRowPieces) and in place
// where they can: the same operations, so the same values, without full-size float32
// intermediates.
at::Tensor rowsOf(const at::Tensor& t, int64_t begin, int64_t end) { return t.narrow(0, begin, end - begin); }

// A float32 copy of t that the chain may overwrite.
at::Tensor f32Copy(const at::Tensor& t) { return t.to(at::kFloat, false, true); }

// Unit RMS norm of x [N, D] in float32, scaled by (1 + k) and shifted, back in bfloat16.
at::Tensor modulate(const at::Tensor& x, const at::Tensor& k, const at::Tensor& shift, float eps) {
  // Both are widened once, outside the loop, and broadcast over the rows of every piece.
  const at::Tensor scale = k + 1, offset = f32(shift);
  at::Tensor out = at::empty(x.sizes(), x.options().dtype(kDtype));
  core::forRowPieces(x.size(0), core::rowsPerPiece(x.size(1)), [&](int64_t b, int64_t e) {
    rowsOf(out, b, e).copy_(core::rmsNorm(f32(rowsOf(x, b, e)), {}, eps).mul_(scale).add_(offset));
  });
  return out;
}

// x + y gate in float32, back in bfloat16.
at::Tensor residual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) {
  const at::Tensor g = f32(gate);
  at::Tensor out = at::empty(x.sizes(), x.options().dtype(kDtype));
  core::forRowPieces(x.size(0), core::rowsPerPiece(x.size(1)), [&](int64_t b, int64_t e) {
    // x is copied even if it is float32 already, since a plain conversion would then return the
    // same tensor and addcmul_ would overwrite the caller's rows.
    rowsOf(out, b, e).copy_(f32Copy(rowsOf(x, b, e)).addcmul_(f32(rowsOf(y, b, e)), g));
  });
  return out;
}

// (4 tanh(g / 4) sigmoid(g)) (25 tanh(h / 25)) in float32.
at::Tensor situChain(const at::Tensor& hidden, const at::Tensor& gate) {
  const at::Tensor g = f32(gate);
  // The product makes a new tensor, so the in-place calls after it can't reach g, which may be the
  // caller's gate itself and is read again by the sigmoid.
  at::Tensor y = (g * 0.25f).tanh_().mul_(4.0f);
  y.mul_(at::sigmoid(g));
  return y.mul_(f32Copy(hidden).div_(25.0f).tanh_().mul_(25.0f));
}

}  // namespace

std::pair<at::Tensor, at::Tensor> MOSSTransformer::ropeTable(int64_t textLength, int64_t gh, int64_t gw,
                                                             double theta) {
  constexpr int64_t q = headDim / 8;
  double freq[q];
  for (int64_t i = 0; i < q; ++i) {
    // With headDim = 128, q is 16 and the exponent is 30/32 * i/15 = i/16, so the frequencies fall
    // from 1 to theta^(-15/16).
    freq[i] = 1.0 / std::pow(theta, (double(2 * q - 2) / double(2 * q)) * double(i) / double(q - 1));
  }
  const int64_t rows = gh * gw + textLength;
  at::Tensor cos = at::empty({rows, ropeColumns}, at::kFloat);
  at::Tensor sin = at::empty({rows, ropeColumns}, at::kFloat);
  float* c = cos.data_ptr<float>();
  float* s = sin.data_ptr<float>();
  for (int64_t row = 0; row < rows; ++row) {
    float p[4];
    // Image rows share position textLength on axis 1, one past the last text row, and are told
    // apart by axes 2 and 3. Those are centred on the grid: gh = 4 gives -1.5, -0.5, 0.5 and 1.5.
    // Text rows count up on axis 1 and stay at 0 elsewhere.
    if (row < gh * gw) {
      const int64_t r = row / gw, col = row % gw;
      p[0] = 0;
      p[1] = static_cast<float>(textLength);
      p[2] = static_cast<float>(double(r) - double(gh - 1) * 0.5);
      p[3] = static_cast<float>(double(col) - double(gw - 1) * 0.5);
    } else {
      p[0] = 0;
      p[1] = static_cast<float>(row - gh * gw);
      p[2] = p[3] = 0;
    }
    for (int64_t a = 0; a < 4; ++a) {
      for (int64_t i = 0; i < q; ++i) {
        const double angle = freq[i] * double(p[a]);
        c[row * ropeColumns + a * q + i] = static_cast<float>(std::cos(angle));
        s[row * ropeColumns + a * q + i] = static_cast<float>(std::sin(angle));
      }
    }
  }
  return {cos, sin};
}

at::Tensor MOSSTransformer::timestepEmbedding(float sigma) {
  const at::Tensor freq = at::exp(at::arange(128, at::kFloat) * -0.071955785f);
  const at::Tensor a = freq * (sigma * 1000.0f);
  return at::cat({at::cos(a), at::sin(a)}).reshape({1, 256}).to(kDtype);
}

at::Tensor MOSSTransformer::situ(const at::Tensor& hidden, const at::Tensor& gate) {
  // Slicing by rows needs two matrices of equal shape; other inputs, such as a gate that
  // broadcasts, go through the chain in one piece.
  if (hidden.dim() != 2 || gate.sizes() != hidden.sizes()) return situChain(hidden, gate).to(kDtype);
  at::Tensor out = at::empty(hidden.sizes(), hidden.options().dtype(kDtype));
  core::forRowPieces(hidden.size(0), core::rowsPerPiece(hidden.size(1)), [&](int64_t b, int64_t e) {
    rowsOf(out, b, e).copy_(situChain(rowsOf(hidden, b, e), rowsOf(gate, b, e)));
  });
  return out;
}

at::Tensor MOSSTransformer::attention(const Config& config, const at::Tensor& qkv, const at::Tensor& qNorm,
                                      const at::Tensor& kNorm, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t n = qkv.size(0), d = config.dim, heads = config.heads;
  // Norm and rotation both run in float32 and are rounded once at the end. The added axis in c and
  // s gives all heads of a row the same angles.
  auto normRope = [&](const at::Tensor& x, const at::Tensor& weight, const at::Tensor& c, const at::Tensor& s) {
    const at::Tensor normed = core::rmsNorm(f32(x), weight, config.eps);
    return core::ropeRotateHalf(normed, c.unsqueeze(1), s.unsqueeze(1)).to(kDtype);
  };
  // The rounded q and k and the values go straight into the kernel's [heads, N, headDim]; the
  // bfloat16 kernel multiplies natively with float32 sums and a float32 softmax.
  const auto options = qkv.options().dtype(kDtype);
  at::Tensor q = at::empty({1, heads, n, headDim}, options), k = at::empty_like(q);
  core::forRowPieces(n, core::rowsPerPiece(d), [&](int64_t b, int64_t e) {
    const at::Tensor rows = rowsOf(qkv, b, e), c = rowsOf(cos, b, e), s = rowsOf(sin, b, e);
    auto part = [&](int64_t i) { return rows.narrow(1, i * d, d).reshape({e - b, heads, headDim}); };
    // The piece is [rows, heads, headDim] and the kernel wants heads first, so it is transposed
    // into its slice of the row axis.
    q[0].narrow(1, b, e - b).copy_(normRope(part(0), qNorm, c, s).transpose(0, 1));
    k[0].narrow(1, b, e - b).copy_(normRope(part(1), kNorm, c, s).transpose(0, 1));
  });
  // The values are read where the projection wrote them, and the heads land in the rows the
  // output projection reads.
  auto headsOf = [&](const at::Tensor& rows) { return rows.view({n, heads, headDim}).transpose(0, 1).unsqueeze(0); };
  const at::Tensor v = headsOf(qkv.to(kDtype).narrow(1, 2 * d, d));
  // outHeads is a view of out, so what the kernel writes through it is already in out's row
  // layout, and out can be returned without a transpose or copy.
  at::Tensor out = at::empty({n, d}, options), outHeads = headsOf(out);
  core::scaledDotProductAttentionInto(outHeads, q, k, v, 1.0f / std::sqrt(static_cast<float>(headDim)));
  return out;
}

// Normalizes before attention and before the feed-forward and adds each result back to its input.
// Unlike block, it takes no modulation or gates, so sigma has no effect on the text refinement.
at::Tensor MOSSTransformer::textBlock(const TextBlock& b, const at::Tensor& t, const at::Tensor& cos,
                                      const at::Tensor& sin) const {
  const at::Tensor a =
      attention(config_, (*b.qkv)(core::rmsNorm(t, b.norm1, config_.eps)), b.qNorm, b.kNorm, cos, sin);
  const at::Tensor t1 = t + (*b.proj)(a);
  const at::Tensor n = core::rmsNorm(t1, b.norm2, config_.eps);
  return t1 + (*b.ffnDown)(situ((*b.ffnUp)(n), (*b.ffnGate)(n)));
}

// mod holds shift, scale and gate for attention in rows 0 to 2 and the same for the feed-forward
// in rows 3 to 5. A gate of 0 leaves the rows as they came in.
at::Tensor MOSSTransformer::block(const Config& config, const Block& b, const at::Tensor& x, const at::Tensor& mod,
                                  const at::Tensor& cos, const at::Tensor& sin) {
  const at::Tensor h = modulate(x, foldedScale(b.norm1, mod[1]), mod[0], config.eps);
  const at::Tensor a = attention(config, (*b.qkv)(h), b.qNorm, b.kNorm, cos, sin);
  const at::Tensor x1 = residual(x, (*b.o)(a), mod[2]);
  const at::Tensor g = modulate(x1, foldedScale(b.norm2, mod[4]), mod[3], config.eps);
  const at::Tensor z = (*b.ffnUpGate)(g);
  const int64_t f = config.ffnDim;
  // The fused projection holds the hidden half in its first f columns and the gate half in the
  // next f; swapping them changes the result, as situ treats the two differently.
  const at::Tensor ff = (*b.ffnDown)(situ(z.narrow(1, 0, f), z.narrow(1, f, f)));
  return residual(x1, ff, mod[5]);
}

at::Tensor MOSSTransformer::operator()(const at::Tensor& x, float sigma, const at::Tensor& context,
                                       const std::set<int64_t>& skip, Trace* trace) const {
  const int64_t c = x.size(0), gh = x.size(1), gw = x.size(2), n = gh * gw, l = context.size(0);
  const int64_t d = config_.dim;
  const auto [cos, sin] = ropeTable(l, gh, gw, config_.ropeTheta);
  const at::Tensor cond = (*time2_)(at::silu((*time1_)(timestepEmbedding(sigma))));
  const at::Tensor mod = (*sharedModulation_)(cond).reshape({6, 1, d});
  const at::Tensor head = (*headModulation_)(cond).reshape({2, 1, d});

  at::Tensor t = (*textProj_)(context.to(kDtype));
  // The text blocks use the same angles that the text rows get later in the main blocks, taken
  // from behind the n image rows.
  const at::Tensor textCos = cos.narrow(0, n, l), textSin = sin.narrow(0, n, l);
  for (const auto& b : textBlocks_) t = textBlock(b, t, textCos, textSin);
  if (trace) trace->text = t;

  const at::Tensor u = (*videoEmbedder_)(x.to(kDtype).reshape({c, n}).t());
  at::Tensor s = at::cat({u, t}, 0);
  core::eval(s);
  for (int64_t j = 0; j < layerCount(); ++j) {
    // A break still falls through to the output head, so the caller gets a tensor of the full
    // shape made from unfinished rows and has to check for the cancel itself.
    if (core::Cancellation::isCancelled()) break;
    // A skipped block hands its input on unchanged and leaves no entry in the trace.
    if (skip.count(j)) continue;
    s = block(config_, blocks_[j], s, mod, cos, sin);
    core::eval(s);
    if (trace) trace->layers[j] = s;
  }

  // The text rows have done their work inside attention and are dropped here. head holds the shift
  // in row 0 and the scale in row 1.
  const at::Tensor y = modulate(s.narrow(0, 0, n), foldedScale(finalNorm_, head[1]), head[0], config_.eps);
  // Undoes the flattening done for videoEmbedder_: [n, C] is transposed to [C, n], then split back
  // into the grid.
  return f32((*finalLinear_)(y).t().reshape({c, gh, gw}));
}

}  // namespace mossimage

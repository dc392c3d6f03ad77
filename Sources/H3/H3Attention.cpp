// Self-attention of every H3 block: q/k/v projected in row chunks (no chunk's product reaches
// 2^31 elements), normalised, rotated, then INT8 attention over the active plan or dense
// scaled-dot-product attention.
#include <cmath>
#include <stdexcept>

#include "H3/H3FusedOps.hpp"
#include "H3/H3Profile.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {

at::Tensor H3Transformer::attention(const Attention& attn, const at::Tensor& x,
                                    const std::optional<std::pair<at::Tensor, at::Tensor>>& rope) {
  // The fused q/k operations below are not given an eps, so a config with another value is refused
  // here.
  if (config.eps != 1e-5f)
    throw std::invalid_argument("H3 attention: eps " + std::to_string(config.eps) + " (the q/k norm uses 1e-5)");
  const int64_t heads = config.heads, d = config.headDim, rows = x.size(0);
  const int64_t c = 3 * heads * d, chunk = chunkRows();
  // A chunk of 0 rows would also keep the loop below from advancing.
  if (chunk <= 0) throw std::invalid_argument("H3 attention: no qkv chunk fits " + std::to_string(c) + " columns");

  // Handles rows start to stop. Both rope tensors are cut to the same range, so each row keeps its
  // own position whatever the chunk size.
  auto project = [&](int64_t start, int64_t stop) {
    const int64_t n = stop - start;
    at::Tensor y = (*attn.qkv)(x.slice(0, start, stop)).reshape({n, 3, heads, d});
    H3Profile::mark("qkv", {y}, 2.0 * n * x.size(1) * c);
    auto [q, k, v] = rope ? fusedQKVRope(y, attn.qNorm, attn.kNorm, rope->first.slice(0, start, stop),
                                         rope->second.slice(0, start, stop))
                          : fusedQKV(y, attn.qNorm, attn.kNorm);
    H3Profile::mark("qkv epilogue", {q, k, v}, 0);
    return std::make_tuple(q, k, v);
  };
  at::Tensor q, k, v;
  // When all rows fit in one chunk, the results are used directly, without the joined buffers and
  // copies.
  if (chunk >= rows) {
    std::tie(q, k, v) = project(0, rows);
  } else {
    q = at::zeros({rows, heads, d}, x.options().dtype(dtype));
    k = at::zeros_like(q);
    v = at::zeros_like(q);
    // With 10 rows and chunks of 4 the ranges are 0-4, 4-8 and 8-10.
    for (int64_t s = 0; s < rows; s += chunk) {
      const int64_t e = std::min(s + chunk, rows);
      auto [qc, kc, vc] = project(s, e);
      q.slice(0, s, e).copy_(qc);
      k.slice(0, s, e).copy_(kc);
      v.slice(0, s, e).copy_(vc);
    }
  }
  // Placed after the chunks are joined, so the capture holds every row.
  if (captureBlock && rope && capture() && captureLayout) saveCapture(q, k, v, *captureLayout, capture()->path);
  core::eval({q, k, v});

  at::Tensor attended;
  // INT8 attention is tried only with rope; an empty result falls back to the dense path.
  if (auto int8 = rope ? int8Attention(q, k, v) : std::nullopt) {
    attended = int8->reshape({rows, heads * d});
  } else {
    // The usual 1 / sqrt(d), 0.125 for a head width of 64. Heads move in front of rows because
    // attention runs across rows, and the permute afterwards undoes this before the heads are
    // joined.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    at::Tensor o = core::scaledDotProductAttention(q.permute({1, 0, 2}).unsqueeze(0), k.permute({1, 0, 2}).unsqueeze(0),
                                                   v.permute({1, 0, 2}).unsqueeze(0), scale);
    H3Profile::mark("attn sdpa", {o}, 0);
    attended = o[0].permute({1, 0, 2}).reshape({rows, heads * d});
  }
  at::Tensor r = (*attn.out)(attended);
  H3Profile::mark("out proj", {r}, 2.0 * rows * heads * d * r.size(-1));
  return r;
}

}  // namespace h3

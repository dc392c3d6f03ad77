/*
 * Computes one decoder layer of the text tower. The input states are normed and projected to
 * queries, keys and values, queries and keys are normed again per head and rotated by position,
 * and causal attention mixes the rows. Attention and the gated feed-forward each add their result
 * to the states they read. Sequences longer than one query block are attended block by block and
 * joined along the row axis.
 */
#include <algorithm>
#include <cmath>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"

namespace qwen3vl {

at::Tensor Qwen3VLText::causalAttention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, float scale) {
  const core::AttentionOptions causal{core::AttentionMask::causal, {}};
  const int64_t n = q.size(2);
  if (n <= core::kAttentionQueryBlock) return core::scaledDotProductAttention(q, k, v, scale, causal);
  std::vector<at::Tensor> blocks;
  // With blocks of 4096, n = 10000 gives query rows 0–4096, 4096–8192 and 8192–10000 against the
  // first 4096, 8192 and 10000 keys. Queries start at b but keys at 0, so the causal mask has to
  // count from the key end.
  for (int64_t b = 0; b < n; b += core::kAttentionQueryBlock) {
    const int64_t e = std::min(b + core::kAttentionQueryBlock, n);
    // Keys past the block's last query are masked anyway, so they are left out.
    at::Tensor out = core::scaledDotProductAttention(q.narrow(2, b, e - b), k.narrow(2, 0, e),
                                                     v.narrow(2, 0, e), scale, causal);
    core::eval(out);
    blocks.push_back(std::move(out));
  }
  return at::cat(blocks, 2);
}

at::Tensor Qwen3VLText::block(const Config& config, const Layer& layer, const at::Tensor& h,
                              const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t n = h.size(0);
  const int64_t d = config.headDim;
  // Head counts come from the projection widths: with d = 128, 8192 query outputs give 64 heads.
  const int64_t heads = layer.q->outFeatures() / d;
  const int64_t kvHeads = layer.k->outFeatures() / d;
  const at::Tensor a = core::rmsNorm(h, layer.inputNorm, config.eps);
  at::Tensor q = layer.q->forward(a).reshape({n, heads, d});
  at::Tensor k = layer.k->forward(a).reshape({n, kvHeads, d});
  const at::Tensor v = layer.v->forward(a).reshape({n, kvHeads, d});
  // Values are not rotated, so positions act only through the attention scores.
  q = rope(core::rmsNorm(q, layer.qNorm, config.eps), cos, sin);
  k = rope(core::rmsNorm(k, layer.kNorm, config.eps), cos, sin);

  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const auto heads4 = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const at::Tensor attention = causalAttention(heads4(q), heads4(k), heads4(v), scale)
                                   .squeeze(0)
                                   .transpose(0, 1)
                                   .reshape({n, heads * d});
  const at::Tensor mid = h + layer.o->forward(attention);
  const at::Tensor b = core::rmsNorm(mid, layer.postNorm, config.eps);
  return mid + layer.down->forward(at::silu(layer.gate->forward(b)) * layer.up->forward(b));
}

}  // namespace qwen3vl

// One transformer block of the vision tower and the 2 × 2 patch mergers.
#include <cmath>

#include "Qwen3VL/Qwen3VLGelu.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace qwen3vl {

// Expects cos and sin already shaped [N, 1, d], and passes no mask option to the attention.
at::Tensor Qwen3VLVision::block(const Block& b, const at::Tensor& x, const at::Tensor& cos,
                                const at::Tensor& sin) const {
  const int64_t n = x.size(0), heads = config_.heads, d = config_.hidden / heads;
  // One projection yields all three inputs: 3 * hidden features split into [N, 3, heads, d], where
  // index 0 of axis 1 is the query, 1 the key and 2 the value.
  const at::Tensor qkv = b.qkv(core::layerNorm(x, b.norm1W, b.norm1B, config_.eps))
                             .reshape({n, 3, heads, d});
  // [N, heads, d] to [1, heads, N, d].
  const auto headsFirst = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const at::Tensor q = headsFirst(core::ropeRotateHalf(qkv.select(1, 0), cos, sin));
  const at::Tensor k = headsFirst(core::ropeRotateHalf(qkv.select(1, 1), cos, sin));
  const at::Tensor v = headsFirst(qkv.select(1, 2));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const at::Tensor attention =
      core::scaledDotProductAttention(q, k, v, scale).squeeze(0).transpose(0, 1).reshape(
          {n, heads * d});
  const at::Tensor h = x + b.proj(attention);
  const at::Tensor mlp = b.fc2(geluTanh(b.fc1(core::layerNorm(h, b.norm2W, b.norm2B, config_.eps))));
  return h + mlp;
}

// The reshape joins mergeSize² consecutive rows, which form a window only because the rows are in
// patch order. With hidden 1152, 16 rows become 4 rows of 4608. postShuffle decides whether the
// norm sees the joined rows or the single patches.
at::Tensor Qwen3VLVision::merge(const Merger& m, const at::Tensor& x) const {
  const int64_t joined = config_.hidden * config_.mergeSize * config_.mergeSize;
  const at::Tensor y =
      m.postShuffle ? core::layerNorm(x.reshape({-1, joined}), m.normW, m.normB, config_.eps)
                    : core::layerNorm(x, m.normW, m.normB, config_.eps).reshape({-1, joined});
  return m.fc2(geluErf(m.fc1(y)));
}

}  // namespace qwen3vl

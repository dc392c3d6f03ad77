/*
 * Runs one transformer block over two token streams, video and text, which share one attention but
 * keep their own projections and feed-forward layers. block modulates both streams, jointAttention
 * writes their queries, keys and values into common head-major tensors, and the attended rows are
 * split again and added back through gates. Video rows come before text rows both when the tensors
 * are filled and when the result is split, so the two places must agree.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include "PAN2/PAN2FusedOps.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace pan2 {

at::Tensor PAN2Transformer::heads(const at::Tensor& x, const at::Tensor& weight, float eps) const {
  return pan2RmsNorm(x.reshape({x.size(0), config_.heads, config_.headDim()}), weight, eps);
}

// Takes token-major [tokens, heads, headDim] inputs and swaps them to head-major for the kernel.
// The result has one row per query token, so k and v may hold a different number of tokens than q.
at::Tensor PAN2Transformer::attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const {
  const auto batch = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim()));
  const at::Tensor o = core::scaledDotProductAttention(batch(q), batch(k), batch(v), scale);
  return o.squeeze(0).transpose(0, 1).reshape({q.size(0), config_.dim});
}

at::Tensor PAN2Transformer::attendJoint(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const {
  const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim()));
  return joinHeads(core::scaledDotProductAttention(q.unsqueeze(0), k.unsqueeze(0), v.unsqueeze(0), scale).squeeze(0));
}

// The memory is uninitialised, so the caller has to write every row before reading; jointAttention
// does so with its video and text writes together.
at::Tensor PAN2Transformer::jointHeads(int64_t tokens) const {
  return at::empty({config_.heads, tokens, config_.headDim()}, at::TensorOptions().dtype(at::kBFloat16));
}

at::Tensor PAN2Transformer::modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) const {
  return pan2::modulate(x, shift, scale, config_.eps).to(dtype_);
}

at::Tensor PAN2Transformer::jointAttention(const Block& b, const at::Tensor& nv, const at::Tensor& nt,
                                           const Rope& rope) const {
  const float eps = config_.eps;
  const int64_t nvTokens = nv.size(0), ntTokens = nt.size(0);
  if (rope.first.size(0) != nvTokens)
    throw std::invalid_argument("the rotary table has " + std::to_string(rope.first.size(0)) + " rows for " +
                                std::to_string(nvTokens) + " video tokens");
  // Each projection lands, normed and rotated, in its rows of the joint head-major sequence the
  // attention kernel reads: video first, then text.
  at::Tensor q = jointHeads(nvTokens + ntTokens), k = jointHeads(nvTokens + ntTokens), v = jointHeads(nvTokens + ntTokens);
  normHeadsInto((*b.video.q)(nv), b.video.qNorm, eps, &rope.first, &rope.second, q, 0);
  normHeadsInto((*b.video.k)(nv), b.video.kNorm, eps, &rope.first, &rope.second, k, 0);
  splitHeadsInto((*b.video.v)(nv), v, 0);
  // Text passes no rotary table, so its heads are only normed, and starts at row nvTokens, right
  // behind the video.
  normHeadsInto((*b.text.q)(nt), b.text.qNorm, eps, nullptr, nullptr, q, nvTokens);
  normHeadsInto((*b.text.k)(nt), b.text.kNorm, eps, nullptr, nullptr, k, nvTokens);
  splitHeadsInto((*b.text.v)(nt), v, nvTokens);
  return attendJoint(q, k, v);
}

at::Tensor PAN2Transformer::feedForward(const core::LinearLayer& up, const core::LinearLayer& down, const at::Tensor& x) {
  // The up projection's result is fresh and read only by the GELU: it takes the GELU in place.
  at::Tensor h = up(x);
  core::geluTanhInPlace(h);
  return down(h);
}

std::pair<at::Tensor, at::Tensor> PAN2Transformer::block(const Block& b, const at::Tensor& video,
                                                         const at::Tensor& text, const at::Tensor& tembSilu,
                                                         const Rope& rope) const {
  // Rows 0 to 2 are shift, scale and gate for the attention, rows 3 to 5 the same for the
  // feed-forward. Video derives its six from tembSilu, while text reads the block's stored table.
  const at::Tensor m = (*b.modulation)(tembSilu).reshape({6, config_.dim});
  const at::Tensor& t = b.textTable;
  const int64_t nv = video.size(0);
  const at::Tensor a = jointAttention(b, modulate(video, m[0], m[1]), modulate(text, t[0], t[1]), rope);
  at::Tensor v = gatedResidual(video, (*b.video.o)(a.narrow(0, 0, nv)), m[2]);
  at::Tensor x = gatedResidual(text, (*b.text.o)(a.narrow(0, nv, a.size(0) - nv)), t[2]);
  // The feed-forward reads v and x after the attention residual, not the block's inputs.
  const at::Tensor fv = feedForward(*b.ffUp, *b.ffDown, modulate(v, m[3], m[4]));
  const at::Tensor ft = feedForward(*b.ffTextUp, *b.ffTextDown, modulate(x, t[3], t[4]));
  return {gatedResidual(v, fv, m[5]), gatedResidual(x, ft, t[5])};
}

}  // namespace pan2

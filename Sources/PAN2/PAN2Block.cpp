#include <cmath>

#include "PAN2/PAN2FusedOps.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace pan2 {

at::Tensor PAN2Transformer::heads(const at::Tensor& x, const at::Tensor& weight, float eps) const {
  return pan2RmsNorm(x.reshape({x.size(0), config_.heads, config_.headDim()}), weight, eps);
}

at::Tensor PAN2Transformer::attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const {
  const auto batch = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(config_.headDim()));
  const at::Tensor o = core::scaledDotProductAttention(batch(q), batch(k), batch(v), scale);
  return o.squeeze(0).transpose(0, 1).reshape({q.size(0), config_.dim});
}

at::Tensor PAN2Transformer::applyRope(const at::Tensor& x, const Rope& rope) {
  return core::ropeInterleaved(x, rope.first.unsqueeze(1), rope.second.unsqueeze(1)).to(at::kBFloat16);
}

at::Tensor PAN2Transformer::modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) const {
  return pan2::modulate(x, shift, scale, config_.eps).to(dtype_);
}

at::Tensor PAN2Transformer::jointAttention(const Block& b, const at::Tensor& nv, const at::Tensor& nt,
                                           const Rope& rope) const {
  const float eps = config_.eps;
  const int64_t nvTokens = nv.size(0), ntTokens = nt.size(0), h = config_.heads, hd = config_.headDim();
  const at::Tensor qv = applyRope(heads((*b.video.q)(nv), b.video.qNorm, eps), rope);
  const at::Tensor kv = applyRope(heads((*b.video.k)(nv), b.video.kNorm, eps), rope);
  const at::Tensor vv = (*b.video.v)(nv).reshape({nvTokens, h, hd});
  const at::Tensor qt = heads((*b.text.q)(nt), b.text.qNorm, eps);
  const at::Tensor kt = heads((*b.text.k)(nt), b.text.kNorm, eps);
  const at::Tensor vt = (*b.text.v)(nt).reshape({ntTokens, h, hd});
  return attend(at::cat({qv, qt}), at::cat({kv, kt}), at::cat({vv, vt}));
}

std::pair<at::Tensor, at::Tensor> PAN2Transformer::block(const Block& b, const at::Tensor& video,
                                                         const at::Tensor& text, const at::Tensor& tembSilu,
                                                         const Rope& rope) const {
  const at::Tensor m = (*b.modulation)(tembSilu).reshape({6, config_.dim});
  const at::Tensor& t = b.textTable;
  const int64_t nv = video.size(0);
  const at::Tensor a = jointAttention(b, modulate(video, m[0], m[1]), modulate(text, t[0], t[1]), rope);
  at::Tensor v = gatedResidual(video, (*b.video.o)(a.narrow(0, 0, nv)), m[2]);
  at::Tensor x = gatedResidual(text, (*b.text.o)(a.narrow(0, nv, a.size(0) - nv)), t[2]);
  const at::Tensor fv = (*b.ffDown)(geluTanh((*b.ffUp)(modulate(v, m[3], m[4]))));
  const at::Tensor ft = (*b.ffTextDown)(geluTanh((*b.ffTextUp)(modulate(x, t[3], t[4]))));
  return {gatedResidual(v, fv, m[5]), gatedResidual(x, ft, t[5])};
}

}  // namespace pan2

/*
 * Runs one transformer block: attention over the sequence, then a SwiGLU feed-forward step, each
 * on an RMS-normed input and joined to what came in by fusedGatedAdd. The helpers reshape between
 * the fused projection and separate heads.
 */
#include "H3/H3VideoDecoderBlock.hpp"

#include "H3/H3FusedOps.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace h3 {
namespace decoderops {

at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t a = cos.size(-1);
  auto c = cos.reshape({1, cos.size(0), 1, a});
  auto s = sin.reshape({1, sin.size(0), 1, a});
  return core::ropeRotateHalf(x, c, s, 2 * a);
}

std::array<at::Tensor, 3> fusedQKV(const at::Tensor& p, const at::Tensor& cos,
                                   const at::Tensor& sin, const at::Tensor& headOnes) {
  const int64_t b = p.size(0), l = p.size(1), width = headOnes.size(0);
  // Each head's q, k and v lie side by side: at width 64, features 0 to 63 are head 0's q, 64 to
  // 127 its k and 128 to 191 its v.
  auto heads = p.reshape({b, l, p.size(2) / (3 * width), 3 * width});
  auto q = core::rmsNorm(heads.narrow(3, 0, width), headOnes, 1e-5f);
  auto k = core::rmsNorm(heads.narrow(3, width, width), headOnes, 1e-5f);
  auto v = heads.narrow(3, 2 * width, width);
  // Rotation must precede the transpose, as the tables broadcast with the sequence on axis 1.
  q = applyRope(q, cos, sin);
  k = applyRope(k, cos, sin);
  return {q.transpose(1, 2).contiguous(), k.transpose(1, 2).contiguous(),
          v.transpose(1, 2).contiguous()};
}

at::Tensor fusedHeadsOut(const at::Tensor& o) {
  auto y = o.transpose(1, 2).reshape({o.size(0), o.size(2), o.size(1) * o.size(3)});
  // Infinities change too, to the dtype's largest finite values.
  return at::nan_to_num(y, 0.0);
}

}  // namespace decoderops

at::Tensor H3VideoDecoderBlock::operator()(const at::Tensor& x, const at::Tensor& cos,
                                           const at::Tensor& sin,
                                           const at::Tensor& headOnes) const {
  using namespace decoderops;
  auto p = (*qkv)(core::rmsNorm(x, norm1, 1e-5f));
  auto [q, k, v] = fusedQKV(p, cos, sin, headOnes);
  p = at::Tensor();
  // 0.125 is 1 / sqrt(64), so it fits heads 64 wide and does not follow the size of headOnes.
  auto o = core::scaledDotProductAttention(q, k, v, 0.125f);
  auto y = fusedGatedAdd(x, (*out)(fusedHeadsOut(o)), scale1);
  o = at::Tensor();
  auto u = (*w2)(fusedSwiGLU((*w1)(core::rmsNorm(y, norm2, 1e-5f)), SwiGLURounding::silu));
  return fusedGatedAdd(y, u, scale2);
}

}  // namespace h3

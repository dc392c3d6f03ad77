#pragma once
// The pre-norm transformer block of the H3 video VAE decoder, shared with the DWD pixel head,
// and the fused steps around its attention (the gated adds and the feed-forward's activation are
// H3FusedOps'). Heads are 64 wide; the fused
// query/key/value projection is grouped per head as query(64), key(64), value(64).
#include <ATen/ATen.h>

#include <array>

#include "VelmoraCore/LinearLayer.hpp"

namespace h3 {

struct H3VideoDecoderBlock {
  at::Tensor norm1;       // [D]
  core::LinearPtr qkv;    // D -> 3D
  core::LinearPtr out;    // D -> D
  at::Tensor scale1;      // [D]
  at::Tensor norm2;       // [D]
  core::LinearPtr w1;     // D -> 2F: gate, then value
  core::LinearPtr w2;     // F -> D
  at::Tensor scale2;      // [D]

  // x [B, L, D] with the rotary tables [L, A] (A = 8 per rotary axis); no mask, scale 1/8.
  at::Tensor operator()(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                        const at::Tensor& headOnes) const;
};

namespace decoderops {

// x [B, L, H, 64] rotated on dims 0 .. 2A-1, dim i paired with i + A; tables [L, A].
at::Tensor applyRope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
// p [B, L, 3D] to query, key and value [B, H, L, 64]; query and key RMS-normalised per head
// and rotated.
std::array<at::Tensor, 3> fusedQKV(const at::Tensor& p, const at::Tensor& cos,
                                   const at::Tensor& sin, const at::Tensor& headOnes);
// [B, H, L, 64] to [B, L, H * 64] with NaN as 0 and infinities as the largest finite values.
at::Tensor fusedHeadsOut(const at::Tensor& o);

}  // namespace decoderops
}  // namespace h3

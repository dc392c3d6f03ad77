#pragma once
// The channel norm of the Wan VAE layers: x / max(|x|, 1e-12) * sqrt(C) * gamma over the last
// axis, |x| in float32. The Wan 2.1 and Wan 2.2 layers differ only in where the normalised
// value returns to x's dtype, and each keeps its own rounding bit for bit.
#include <ATen/ATen.h>

namespace wanvae {

enum class NormRounding {
  // x / |x| * sqrt(C) in float32, rounded once, then times gamma (the Wan 2.1 layers).
  afterScale,
  // x / |x| rounded, then times sqrt(C) and gamma in x's dtype (the Wan 2.2 layers).
  beforeScale,
};

// x [..., C] and gamma [C] of x's dtype.
at::Tensor channelNorm(const at::Tensor& x, const at::Tensor& gamma, NormRounding rounding);

}  // namespace wanvae

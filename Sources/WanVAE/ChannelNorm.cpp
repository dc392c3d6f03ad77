#include "WanVAE/ChannelNorm.hpp"

#include <cmath>

#include "VelmoraCore/Compute/Compute.hpp"

namespace wanvae {

at::Tensor channelNorm(const at::Tensor& x, const at::Tensor& gamma, NormRounding rounding) {
  // The fused kernel keeps the after-scale chain's bits in float32 and bfloat16.
  if (rounding == NormRounding::afterScale && x.scalar_type() != at::kHalf) {
    return core::channelNorm(x, gamma, false);
  }
  const at::Tensor f = x.to(at::kFloat);
  const at::Tensor n = f.pow(2).sum(-1, true).sqrt().clamp_min(1e-12);
  const auto scale = static_cast<float>(std::sqrt(static_cast<double>(x.size(-1))));
  if (rounding == NormRounding::beforeScale) return (f / n).to(x.scalar_type()) * scale * gamma;
  return (f / n * scale).to(x.scalar_type()) * gamma;
}

}  // namespace wanvae

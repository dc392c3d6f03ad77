// The one channel norm of the Wan VAE layers: each rounding point keeps the values of its own
// engine chain bit for bit in every dtype the layers run, and the two differ where the dtype
// rounds.
#include "WanVAE/ChannelNorm.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using wanvae::channelNorm;
using wanvae::NormRounding;

// The quotient x / max(|x|, 1e-12) in float32, and the scale sqrt(C).
struct Chain {
  at::Tensor quotient;
  float scale;
  explicit Chain(const at::Tensor& x)
      : quotient(x.to(at::kFloat) / x.to(at::kFloat).pow(2).sum(-1, true).sqrt().clamp_min(1e-12)),
        scale(static_cast<float>(std::sqrt(static_cast<double>(x.size(-1))))) {}
};

TEST(WanChannelNorm, EachRoundingPointKeepsItsChainInEveryDtype) {
  at::manual_seed(31);
  // 1280 values: whole vector loops of the engine, and a zero position that divides by 1e-12.
  const at::Tensor x = at::randn({1, 4, 8, 40}) * 3;
  x[0][1][2].zero_();
  const at::Tensor gamma = at::rand({40}) + 0.5;
  for (auto dt : {at::kFloat, at::kBFloat16, at::kHalf}) {
    const at::Tensor xd = x.to(dt), gd = gamma.to(dt);
    const Chain chain(xd);
    const at::Tensor after = (chain.quotient * chain.scale).to(dt) * gd;
    const at::Tensor before = chain.quotient.to(dt) * chain.scale * gd;
    EXPECT_TRUE(at::equal(channelNorm(xd, gd, NormRounding::afterScale), after)) << dt;
    EXPECT_TRUE(at::equal(channelNorm(xd, gd, NormRounding::beforeScale), before)) << dt;
    EXPECT_FALSE(at::isnan(channelNorm(xd, gd, NormRounding::beforeScale)).any().item<bool>()) << dt;
    // Only float32 rounds nowhere in between; the narrow types part in their last bits.
    EXPECT_EQ(at::equal(after, before), dt == at::kFloat) << dt;
  }
}

}  // namespace

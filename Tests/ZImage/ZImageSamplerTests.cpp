// The shift-3 schedule and the solver on a closed-form model: Euler on the first step and the
// step to 0, second order between, the latent mapping even after a cancel.
#include "ZImage/ZImageSampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "VelmoraCore/Cancellation.hpp"

namespace {

using zimage::ZImageSampler;

TEST(ZImageSampler, EightStepsOfShiftThree) {
  const std::vector<float> sigmas = ZImageSampler::sigmas(8, 3.0f);
  const std::vector<double> expected{1, 0.954545, 0.9, 0.833333, 0.75, 0.642857, 0.5, 0.3, 0};
  ASSERT_EQ(sigmas.size(), expected.size());
  for (size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], 1e-6) << i;
  // Entries 999, 874, ..., 124 of the table: entry 124 is t = 0.125.
  EXPECT_EQ(sigmas[7], 3.0f * 0.125f / (2.0f * 0.125f + 1.0f));
  EXPECT_EQ(ZImageSampler::sigmas(0, 3.0f), std::vector<float>{0.0f});
  EXPECT_EQ(ZImageSampler::sigmas(1, 3.0f), (std::vector<float>{1.0f, 0.0f}));
}

// v = 0.5 x + 0.25 on a one-pixel latent; the expected path follows the solver's own formulas
// step by step in float.
TEST(ZImageSampler, FirstAndLastStepsAreEulerTheOthersSecondOrder) {
  const ZImageSampler sampler([](const at::Tensor& x, float, const at::Tensor&) { return x * 0.5f + 0.25f; });
  const std::vector<float> sigmas = ZImageSampler::sigmas(8, 3.0f);
  std::vector<ZImageSampler::Step> seen;
  const at::Tensor noise = at::full({1, 1, 1}, 0.8f);
  const at::Tensor out = sampler.sample(noise, sigmas, at::zeros({1, 4}), [&](const ZImageSampler::Step& s) { seen.push_back(s); });

  float x = sigmas[0] * 0.8f, previous = 0;
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const float s = sigmas[i], s1 = sigmas[i + 1];
    const float denoised = x - (0.5f * x + 0.25f) * s;
    ASSERT_EQ(seen[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(seen[i].sigma, s);
    EXPECT_NEAR(seen[i].x.item<float>(), x, 1e-6) << i;
    EXPECT_NEAR(seen[i].denoised.item<float>(), denoised, 1e-6) << i;
    if (i == 0 || s1 == 0) {
      x = x + (x - denoised) / s * (s1 - s);
    } else {
      const float h = std::log(s) - std::log(s1);
      const float c2 = (std::log(s) - std::log(sigmas[i - 1])) / h;
      const float phi1 = std::expm1(-h) / -h;
      const float b2 = ((phi1 - 1) / -h) / c2;
      x = std::exp(-h) * x + h * ((phi1 - b2) * denoised + b2 * previous);
    }
    previous = denoised;
  }
  ASSERT_EQ(seen.size(), 8u);
  // The Euler step to 0 lands on its own estimate.
  EXPECT_NEAR(x, seen[7].denoised.item<float>(), 1e-6);
  EXPECT_NEAR(out.item<float>(), x / 0.3611f + 0.1159f, 1e-5);
  EXPECT_EQ(out.sizes(), noise.sizes());
  EXPECT_EQ(out.scalar_type(), at::kFloat);
}

TEST(ZImageSampler, ACancelStopsBeforeTheNextStepAndTheResultIsStillMapped) {
  int calls = 0;
  const ZImageSampler sampler([&](const at::Tensor& x, float, const at::Tensor&) {
    ++calls;
    return at::zeros_like(x);
  });
  const at::Tensor out = sampler.sample(at::full({1, 2, 2}, 2.0f), ZImageSampler::sigmas(8, 3.0f), at::zeros({1, 4}),
                                        [&](const ZImageSampler::Step& s) {
                                          if (s.index == 2) core::Cancellation::cancel();
                                        });
  core::Cancellation::reset();
  EXPECT_EQ(calls, 3);
  // With v = 0 every step keeps x, so the result is the first latent mapped.
  EXPECT_NEAR(out[0][0][0].item<float>(), 2.0f / 0.3611f + 0.1159f, 1e-5);
  // One sigma: no step, sigma0 times the noise, mapped.
  const at::Tensor single = sampler.sample(at::full({1, 1, 1}, 2.0f), {0.5f}, at::zeros({1, 4}));
  EXPECT_NEAR(single.item<float>(), 1.0f / 0.3611f + 0.1159f, 1e-5);
  EXPECT_EQ(calls, 3);
}

}  // namespace

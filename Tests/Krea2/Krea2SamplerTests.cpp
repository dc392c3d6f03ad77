#include <gtest/gtest.h>

#include "Krea2/Krea2Sampler.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace {

using krea2::Krea2Sampler;

TEST(Krea2Sampler, EightStepScheduleMatchesTheShiftedTable) {
  const std::vector<float> expected = {1.0f,       0.9567237f, 0.9045308f, 0.8403488f, 0.7595109f,
                                       0.6545668f, 0.5128441f, 0.3109011f, 0.0f};
  auto sigmas = Krea2Sampler::sigmas(Krea2Sampler::steps, Krea2Sampler::shift);
  ASSERT_EQ(sigmas.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], 2e-7) << i;
  EXPECT_EQ(sigmas.front(), 1.0f);
  EXPECT_EQ(sigmas.back(), 0.0f);
}

TEST(Krea2Sampler, ShortSchedulesAndTheUnshiftedTable) {
  EXPECT_EQ(Krea2Sampler::sigmas(1, 1.15f), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(Krea2Sampler::sigmas(0, 1.15f), (std::vector<float>{0.0f}));
  // With every entry picked, shift 0 reads the plain flow time back, highest first.
  auto all = Krea2Sampler::sigmas(10'000, 0.0f);
  ASSERT_EQ(all.size(), 10'001u);
  for (int64_t j = 0; j < 10'000; j += 997) {
    EXPECT_NEAR(all[j], static_cast<float>(10'000 - j) / 10'000.0f, 1e-6) << j;
  }
  EXPECT_THROW(Krea2Sampler::sigmas(-1, 1.15f), std::invalid_argument);
}

TEST(Krea2Sampler, EulerStepsSeeTheLatentBeforeEachUpdate) {
  const at::Tensor noise = at::randn({16, 2, 3}, at::kFloat);
  const std::vector<float> sigmas = {1.0f, 0.75f, 0.25f, 0.0f};
  std::vector<float> called;
  // A constant velocity: x runs from sigma0 * noise to sigma0 * noise - c * sigma0.
  auto model = [&](const at::Tensor& x, float sigma) {
    called.push_back(sigma);
    return at::full_like(x, 0.5f).to(at::kBFloat16);
  };
  std::vector<Krea2Sampler::Step> steps;
  at::Tensor x = Krea2Sampler::euler(noise, sigmas, model,
                                     [&](const Krea2Sampler::Step& s) { steps.push_back(s); });
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(called, (std::vector<float>{1.0f, 0.75f, 0.25f}));
  float expectedShift = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_EQ(steps[k].index, static_cast<int64_t>(k));
    EXPECT_EQ(steps[k].sigma, sigmas[k]);
    EXPECT_TRUE(at::allclose(steps[k].x, noise + expectedShift, 1e-6, 1e-6)) << k;
    EXPECT_TRUE(at::allclose(steps[k].denoised, steps[k].x - 0.5f * sigmas[k], 1e-6, 1e-6)) << k;
    expectedShift += 0.5f * (sigmas[k + 1] - sigmas[k]);
  }
  EXPECT_EQ(x.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::allclose(x, noise - 0.5f, 1e-5, 1e-5));
}

TEST(Krea2Sampler, CancelBeforeTheFirstStepReturnsTheScaledNoise) {
  const at::Tensor noise = at::randn({16, 2, 2}, at::kFloat);
  bool called = false;
  core::Cancellation::cancel();
  at::Tensor x = Krea2Sampler::euler(
      noise, {0.5f, 0.25f, 0.0f},
      [&](const at::Tensor& x, float) { called = true; return x; },
      [&](const Krea2Sampler::Step&) { called = true; });
  core::Cancellation::reset();
  EXPECT_FALSE(called);
  at::Tensor out = Krea2Sampler::denormalize(x);
  for (int64_t c = 0; c < 16; ++c) {
    at::Tensor want = noise[c] * 0.5f * Krea2Sampler::latentsStd[c] + Krea2Sampler::latentsMean[c];
    EXPECT_TRUE(at::allclose(out[c], want, 1e-6, 1e-6)) << c;
  }
}

TEST(Krea2Sampler, TheSingleSigmaZeroGivesTheLatentMean) {
  at::Tensor x = Krea2Sampler::euler(at::randn({16, 3, 2}), {0.0f},
                                     [](const at::Tensor& x, float) { return x; }, nullptr);
  at::Tensor out = Krea2Sampler::denormalize(x);
  for (int64_t c = 0; c < 16; ++c) {
    EXPECT_TRUE(at::equal(out[c], at::full({3, 2}, Krea2Sampler::latentsMean[c]))) << c;
  }
}

}  // namespace

/*
 * Checks the Krea 2 sigma schedule against fixed numbers, then runs the shared Euler loop in two
 * cases where the model is not needed: a cancel before the first step and a single sigma. In both,
 * the loop returns the noise scaled by the first sigma, and denormalize turns that into a latent
 * by scaling and shifting each of the 16 channels. The cancel flag is shared state, so the test
 * that sets it also clears it.
 */
#include <gtest/gtest.h>

#include "Krea2/Krea2Sampler.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/FlowEuler.hpp"

namespace {

using krea2::Krea2Sampler;

TEST(Krea2Sampler, EightStepScheduleMatchesTheShiftedTable) {
  // The fourth entry after the leading 1 is halfway and equals 3.158 / (3.158 + 1), where 3.158 is
  // e to the power 1.15.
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
  // Zero steps leave just the closing 0, while a negative count is refused.
  EXPECT_EQ(Krea2Sampler::sigmas(0, 1.15f), (std::vector<float>{0.0f}));
  // With every entry picked, shift 0 reads the plain flow time back, highest first.
  auto all = Krea2Sampler::sigmas(10'000, 0.0f);
  ASSERT_EQ(all.size(), 10'001u);
  for (int64_t j = 0; j < 10'000; j += 997) {
    EXPECT_NEAR(all[j], static_cast<float>(10'000 - j) / 10'000.0f, 1e-6) << j;
  }
  EXPECT_THROW(Krea2Sampler::sigmas(-1, 1.15f), std::invalid_argument);
}

TEST(Krea2Sampler, CancelBeforeTheFirstStepReturnsTheScaledNoise) {
  const at::Tensor noise = at::randn({16, 2, 2}, at::kFloat);
  bool called = false;
  core::Cancellation::cancel();
  at::Tensor x = core::FlowEuler::sample(
      noise, {0.5f, 0.25f, 0.0f},
      [&](const at::Tensor& x, int64_t, float) { called = true; return x; },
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
  // Noise times 0 is 0, so the channel's deviation drops out and the mean can be compared exactly.
  at::Tensor x = core::FlowEuler::sample(at::randn({16, 3, 2}), {0.0f},
                                         [](const at::Tensor& x, int64_t, float) { return x; }, nullptr);
  at::Tensor out = Krea2Sampler::denormalize(x);
  for (int64_t c = 0; c < 16; ++c) {
    EXPECT_TRUE(at::equal(out[c], at::full({3, 2}, Krea2Sampler::latentsMean[c]))) << c;
  }
}

}  // namespace

// Qwen-Image sampling: the two schedules, the latent normalisation and the Euler loop over the
// transformer against one prefix.
#include "QwenImage/QwenImageSampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"

namespace {

using qwenimage::QwenImageSampler;

TEST(QwenImageSchedule, TurboIsTheTableAndBaseTheShiftedSimpleSchedule) {
  EXPECT_EQ(QwenImageSampler::sigmas(QwenImageSampler::Mode::turbo),
            (std::vector<float>{1, 0.978453f, 0.95418f, 0.926626f, 0.89508f, 0.845148f, 0.704534f, 0.414568f, 0}));
  const auto base = QwenImageSampler::sigmas(QwenImageSampler::Mode::base);
  ASSERT_EQ(base.size(), 26u);
  EXPECT_EQ(base.front(), 1.0f);
  EXPECT_EQ(base.back(), 0.0f);
  // Entries 9999, 9599, ..., 399 of c / (c + 1/t - 1), t = (k + 1) / 10000, c = e^0.69.
  const double c = std::exp(0.69);
  for (int j : {1, 12, 24}) {
    const double t = (9999 - 400 * j + 1) / 10000.0;
    EXPECT_NEAR(base[j], c / (c + 1 / t - 1), 1e-6) << j;
    EXPECT_LT(base[j], base[j - 1]);
  }
  EXPECT_EQ(QwenImageSampler::simpleSigmas(1, 0.69f), (std::vector<float>{1, 0}));
  EXPECT_EQ(QwenImageSampler::mode("base"), QwenImageSampler::Mode::base);
  EXPECT_FALSE(QwenImageSampler::mode("Turbo"));
}

TEST(QwenImageLatents, NormalisationRoundTripsPerChannel) {
  const at::Tensor x = fixtures::randomTensor({64, 3, 5}, at::kFloat, 2) * 4;
  EXPECT_TRUE(at::allclose(QwenImageSampler::latentOut(QwenImageSampler::latentIn(x)), x, 1e-5, 1e-5));
  const at::Tensor zero = QwenImageSampler::latentIn(at::zeros({64, 1, 1}));
  EXPECT_FLOAT_EQ(zero[0][0][0].item<float>(), -0.5126f / 3.2001f);
  EXPECT_FLOAT_EQ(zero[63][0][0].item<float>(), -0.0304f / 3.8161f);
}

struct QwenImageSampling : ::testing::Test {
  fixtures::ScratchDir dir;
  std::unique_ptr<qwenimage::QwenImageTransformer> model;
  void SetUp() override {
    fixtures::TinyQwenImageDiT().write(dir / "dit.safetensors");
    model = std::make_unique<qwenimage::QwenImageTransformer>(core::Checkpoint((dir / "dit.safetensors").string()),
                                                              qwenimage::QwenImageTransformerConfig{},
                                                              core::Int8Storage::int8, at::kBFloat16);
  }
};

TEST_F(QwenImageSampling, StepsSeeTheLatentBeforeEachUpdateAndEndOnTheLastEstimate) {
  const auto prefix = model->prefix(fixtures::randomTensor({5, 16}, at::kFloat, 3), {}, {}, {2, 2});
  const QwenImageSampler sampler(*model);
  const at::Tensor noise = fixtures::randomTensor({64, 2, 2}, at::kFloat, 4);
  std::vector<QwenImageSampler::Step> steps;
  const auto sigmas = QwenImageSampler::sigmas(QwenImageSampler::Mode::turbo);
  const at::Tensor out = sampler.sample(noise, sigmas, prefix, [&](const auto& s) { steps.push_back(s); });
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_TRUE(at::equal(steps[0].x, noise));  // sigma 1
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(steps[i].sigma, sigmas[i]);
  }
  EXPECT_TRUE(at::allclose(out, QwenImageSampler::latentOut(steps.back().denoised), 1e-4, 1e-4));
  // One sigma: the scaled noise, de-normalised, without a model call.
  int calls = 0;
  const at::Tensor still = sampler.sample(noise, {0.5f}, prefix, [&](const auto&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(at::allclose(still, QwenImageSampler::latentOut(noise * 0.5)));
  EXPECT_THROW(sampler.sample(noise, {}, prefix), std::invalid_argument);
}

}  // namespace

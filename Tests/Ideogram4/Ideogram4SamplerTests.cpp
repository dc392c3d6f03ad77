// The presets, the sigma list and the guided Euler loop.
#include "Ideogram4/Ideogram4Preset.hpp"
#include "Ideogram4/Ideogram4Sampler.hpp"
#include "Ideogram4/Ideogram4Schedule.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace {

using ideogram4::Ideogram4Preset;
using ideogram4::Ideogram4Sampler;
namespace schedule = ideogram4::Ideogram4Schedule;

// Each row fixes steps, size, mu and std, and the list must hold steps + 1 values. The two-step
// middle value 0.767303 is also entry 6 of the twelve-step list, since both sit halfway through
// the schedule.
TEST(Ideogram4Schedule, SigmaListsOfThePresetsAndSizes) {
  struct Case {
    int64_t steps, width, height;
    double mu, std;
    std::vector<double> prefix;
  };
  const std::vector<Case> cases{
      {12, 1024, 1024, 0.5, 1.75,
       {0.999877, 0.973747, 0.947157, 0.914784, 0.875110, 0.826554, 0.767303, 0.695275, 0.608110, 0.503197,
        0.377578, 0.226691, 0}},
      {1, 1024, 1024, 0.5, 1.75, {0.999877, 0}},
      {2, 1024, 1024, 0.5, 1.75, {0.999877, 0.767303, 0}},
      {12, 512, 512, 0.5, 1.75, {0.999877, 0.948838, 0.899618}},
  };
  for (const auto& c : cases) {
    const auto sigmas = schedule::sigmas(c.steps, c.width, c.height, c.mu, c.std);
    ASSERT_EQ(sigmas.size(), static_cast<size_t>(c.steps + 1));
    // Only as many entries as the row gives are compared, so the 512 x 512 row checks three of its
    // thirteen. The tolerance covers the six-decimal rounding of the table, which alone can be off
    // by 5e-7.
    for (size_t i = 0; i < c.prefix.size(); ++i) EXPECT_NEAR(sigmas[i], c.prefix[i], 6e-7) << c.steps << " " << i;
    // The first sigma stops just short of 1: the constant is the logistic of -9. It is the same
    // for each size and step count listed here, so it is compared exactly.
    EXPECT_EQ(sigmas.front(), static_cast<float>(1 - 0.00012339457598623172));
    EXPECT_EQ(sigmas.back(), 0.0f);
  }
  // Halfway through, ndtri(0.5) is 0, so std has no effect on entry 10 of 20. The expected 2/3 is
  // the logistic of ln 2, as 0.767303 above is the logistic of 0.5 + ln 2.
  const auto standard = schedule::sigmas(20, 1024, 1024, 0, 1.75);
  EXPECT_NEAR(standard[10], 2.0 / 3.0, 1e-6);
  EXPECT_EQ(schedule::ndtri(0.5), 0.0);
  EXPECT_NEAR(schedule::ndtri(0.975), 1.959963984540054, 1e-12);
  EXPECT_NEAR(schedule::ndtri(1e-10), -6.361340902404056, 1e-9);
  // isinf accepts both infinities, so the sign needs its own check.
  EXPECT_TRUE(std::isinf(schedule::ndtri(0)) && schedule::ndtri(0) < 0);
}

TEST(Ideogram4Preset, NamesAreExact) {
  EXPECT_EQ(Ideogram4Preset::named("turbo")->steps, 12);
  EXPECT_EQ(Ideogram4Preset::named("default")->steps, 20);
  EXPECT_EQ(Ideogram4Preset::named("quality")->std, 1.5);
  EXPECT_FALSE(Ideogram4Preset::named("standard"));
  EXPECT_FALSE(Ideogram4Preset::named("Turbo"));
}

TEST(Ideogram4Sampler, GuidanceDropsToThreeAtOrBelowPointThree) {
  // This is the float directly below the one nearest 0.3. Together with the next line it rules out
  // a cutoff that compares against 0.3f inclusively, which would give 3 for both.
  EXPECT_EQ(Ideogram4Sampler::cfg(0.29999998f), 3.0f);
  EXPECT_EQ(Ideogram4Sampler::cfg(0.3f), 7.0f);  // the float nearest 0.3 lies just above it
  EXPECT_EQ(Ideogram4Sampler::cfg(0.226691f), 3.0f);
  EXPECT_EQ(Ideogram4Sampler::cfg(0.377578f), 7.0f);
}

struct TinyPair : ::testing::Test {
  fixtures::ScratchDir dir;
  std::unique_ptr<ideogram4::Ideogram4Transformer> cond, uncond;
  void SetUp() override {
    fixtures::TinyIdeogram4DiT{}.write(dir / "c.safetensors");
    fixtures::TinyIdeogram4DiT u;
    u.seed = 9;
    u.write(dir / "u.safetensors");
    cond = load("c.safetensors");
    uncond = load("u.safetensors");
  }
  std::unique_ptr<ideogram4::Ideogram4Transformer> load(const std::string& name) {
    return std::make_unique<ideogram4::Ideogram4Transformer>(core::Checkpoint((dir / name).string()),
                                                             ideogram4::Ideogram4Transformer::Config{},
                                                             core::Int8Storage::int8, at::kBFloat16);
  }
  void TearDown() override { core::Cancellation::reset(); }
};

// The collected steps hold tensors that share storage with the sampler's, so an update made in
// place would show up here as a changed seen[0].x.
TEST_F(TinyPair, StepsSeeEachLatentBeforeItsUpdateAndOneSigmaCallsNothing) {
  const Ideogram4Sampler sampler(*cond, *uncond);
  const at::Tensor noise = at::randn({128, 2, 3});
  const at::Tensor context = at::randn({4, 208});
  const auto sigmas = schedule::sigmas(3, 1024, 1024, 0.5, 1.75);
  std::vector<Ideogram4Sampler::Step> seen;
  const at::Tensor out = sampler.sample(noise, sigmas, context, [&](const auto& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(at::equal(seen[0].x, noise * sigmas[0]));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].index, static_cast<int64_t>(i));
  // The update of step 1 turns its x into step 2's.
  const auto& s = seen[1];
  // One Euler step: (x - denoised) / sigma is the velocity, and sigmas[2] - sigma is negative, so
  // the latent moves towards denoised.
  EXPECT_TRUE(at::allclose(s.x + (s.x - s.denoised) / s.sigma * (sigmas[2] - s.sigma), seen[2].x));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  EXPECT_EQ(seen[2].cfg, Ideogram4Sampler::cfg(sigmas[2]));

  int calls = 0;
  // One sigma spans no interval, so the result is the noise scaled by 0.5, with no callback.
  EXPECT_TRUE(at::equal(sampler.sample(noise, {0.5f}, context, [&](const auto&) { ++calls; }), noise * 0.5f));
  EXPECT_EQ(calls, 0);
  // A cancel set beforehand makes sample return the scaled starting latent instead of throwing.
  // TearDown clears the flag, even if an assertion ends the body early; left set, it would reach
  // later tests in the same process.
  core::Cancellation::cancel();
  EXPECT_TRUE(at::equal(sampler.sample(noise, sigmas, context, [&](const auto&) { ++calls; }), noise * sigmas[0]));
  EXPECT_EQ(calls, 0);
}

}  // namespace

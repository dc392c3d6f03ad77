// The MOSS modes, both schedules against their published ends, the skip window, and the two
// sampling loops on closed-form denoisers; guidance and the skip on the tiny transformer.
#include "MOSSImage/MOSSSampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "MOSSImage/MOSSSchedule.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace {

using mossimage::MOSSMode;
using mossimage::MOSSSampler;
using mossimage::MOSSSchedule;

// Each named mode is pinned field by field, since sampler, scheduler, step count and guidance
// belong together: swapping one would still run, but along another path.
TEST(MOSSMode, NamedModesAndNothingElse) {
  const auto fast = MOSSMode::named("fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->sampler, MOSSMode::Sampler::erSDE);
  EXPECT_EQ(fast->scheduler, MOSSMode::Scheduler::simple);
  EXPECT_EQ(fast->steps, 28);
  EXPECT_FLOAT_EQ(fast->cfg, 2.75f);
  const auto quality = MOSSMode::named("quality");
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->sampler, MOSSMode::Sampler::euler);
  EXPECT_EQ(quality->scheduler, MOSSMode::Scheduler::sgmUniform);
  EXPECT_EQ(quality->steps, 50);
  EXPECT_FLOAT_EQ(quality->cfg, 3.0f);
  // Names match exactly: another case, a trailing blank, an unknown word or the empty string gives
  // an empty result, not a default mode.
  for (const char* other : {"Quality", "FAST", "", "turbo", "fast "}) EXPECT_FALSE(MOSSMode::named(other)) << other;
  EXPECT_STREQ(MOSSMode::samplerName(MOSSMode::Sampler::erSDE), "er_sde");
  EXPECT_STREQ(MOSSMode::schedulerName(MOSSMode::Scheduler::sgmUniform), "sgm_uniform");
  EXPECT_EQ(MOSSMode::samplerNamed("er_sde"), MOSSMode::Sampler::erSDE);
  EXPECT_FALSE(MOSSMode::schedulerNamed("Simple"));
}

TEST(MOSSSchedule, TableAndBothSchedulesBeginAndEndAsPublished) {
  EXPECT_FLOAT_EQ(MOSSSchedule::table()[0], 0.0049800803f);
  EXPECT_EQ(MOSSSchedule::table()[999], 1.0f);
  struct Case {
    std::vector<float> sigmas;
    size_t length;
    std::vector<float> head, tail;
  };
  // A schedule of n steps holds n + 1 sigmas, because each step needs a start and an end: 28 steps
  // give 29 values and 50 give 51.
  const std::vector<Case> cases{
      {MOSSSchedule::simple(28), 29, {1, 0.992798f, 0.984945f, 0.976597f}, {0.279503f, 0.157343f, 0}},
      {MOSSSchedule::sgmUniform(50), 51, {1, 0.995955f, 0.991778f, 0.987461f}, {0.189891f, 0.113142f, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.sigmas.size(), c.length);
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_NEAR(c.sigmas[i], c.head[i], 1.5e-6) << i;
    for (size_t i = 0; i < c.tail.size(); ++i) {
      // The tail is aligned with the end of the schedule: for 29 sigmas and a tail of 3, i = 0
      // reads index 26 and i = 2 reads index 28.
      EXPECT_NEAR(c.sigmas[c.length - c.tail.size() + i], c.tail[i], 1.5e-6) << i;
    }
    // The closing sigma must be 0 to the bit; the tolerance above would let a small remainder
    // through.
    EXPECT_EQ(c.sigmas.back(), 0.0f);
  }
  // The selector by scheduler must give the same values as a direct call, so these compare whole
  // vectors without tolerance.
  EXPECT_EQ(MOSSSchedule::sigmas(MOSSMode::Scheduler::simple, 28), MOSSSchedule::simple(28));
  EXPECT_EQ(MOSSSchedule::sigmas(MOSSMode::Scheduler::sgmUniform, 7), MOSSSchedule::sgmUniform(7));
}

TEST(MOSSSampler, SkipWindowIsClosedAtBothEnds) {
  EXPECT_TRUE(MOSSSampler::inSLGWindow(0.8333333333333334));
  EXPECT_TRUE(MOSSSampler::inSLGWindow(1.0));
  // nextafter moves by one double, the smallest distance there is, so the bounds are tested to the
  // last bit. The window must therefore compare in double: rounded to float, this value and the
  // bound itself would be the same number.
  EXPECT_FALSE(MOSSSampler::inSLGWindow(std::nextafter(0.8333333333333334, 0.0)));
  EXPECT_FALSE(MOSSSampler::inSLGWindow(std::nextafter(1.0, 2.0)));
  // In quality mode the steps from 1 down to about 0.833 skip.
  const auto sigmas = MOSSSchedule::sgmUniform(50);
  int skipped = 0;
  // The last sigma starts no step, hence i + 1 in the bound.
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) skipped += MOSSSampler::inSLGWindow(sigmas[i]);
  EXPECT_GT(skipped, 0);
  EXPECT_TRUE(MOSSSampler::inSLGWindow(sigmas[0]));
  // The sigmas fall, so the steps inside the window form a run from index 0 and their count is
  // also the index of the first step outside it.
  EXPECT_FALSE(MOSSSampler::inSLGWindow(sigmas[skipped]));
}

// Collects what the loop hands to its callbacks: sigma and x at the start of each step, and the
// step indices for which noise is requested.
struct Recorder {
  std::vector<float> sigmas;
  std::vector<at::Tensor> xs;
  std::vector<int64_t> noiseSteps;
};

// A denoiser that returns a constant makes the Euler path a straight line, so both the middle and
// the end have closed forms. The noise callback reports a failure because this sampler must not
// ask for noise.
TEST(MOSSSampler, EulerMovesTowardTheDenoisedEstimate) {
  const at::Tensor noise = at::randn({128, 2, 2});
  const at::Tensor target = at::full({128, 2, 2}, 0.25f);
  const std::vector<float> sigmas{1.0f, 0.6f, 0.2f, 0.0f};
  Recorder r;
  const at::Tensor out = MOSSSampler::loop(
      noise, sigmas, MOSSMode::quality(), [&](int64_t) -> at::Tensor { ADD_FAILURE(); return {}; },
      [&](const MOSSSampler::Step& s) { r.sigmas.push_back(s.sigma); r.xs.push_back(s.x); },
      [&](const at::Tensor&, int64_t, float) { return std::make_pair(target, false); });
  // Four sigmas make three steps, and the closing 0 is not reported as a step.
  EXPECT_EQ(r.sigmas, (std::vector<float>{1.0f, 0.6f, 0.2f}));
  // With a constant estimate c each step scales x - c by s'/s: 0.6 of the noise after one step.
  EXPECT_TRUE(at::allclose(r.xs[1], target + (noise - target) * 0.6f, 1e-5, 1e-6));
  // The last step scales the distance to the target by 0 / 0.2 = 0, so the noise is gone whatever
  // came before.
  EXPECT_TRUE(at::allclose(out, target, 1e-6, 1e-6));
}

TEST(MOSSSampler, ERSDEStartsBelowOneAndAddsNoNoiseOnTheLastStep) {
  const at::Tensor noise = at::randn({128, 2, 2});
  const std::vector<float> sigmas{1.0f, 0.7f, 0.4f, 0.0f};
  const MOSSSampler::ERSDECoefficients c(sigmas);
  // Lambda is sigma / (1 - sigma), which has no finite value at sigma 1. The coefficients start at
  // 0.99998 instead, where lambda is 0.99998 / 0.00002, about 49999.
  EXPECT_EQ(c.sigmas[0], 0.99998f);
  EXPECT_EQ(c.lambdas[3], 0.0f);
  EXPECT_NEAR(c.lambdas[1], 0.7 / 0.3, 1e-5);

  const at::Tensor stepNoise = at::randn({128, 2, 2});
  const at::Tensor target = at::randn({128, 2, 2});
  Recorder r;
  const at::Tensor out = MOSSSampler::loop(
      noise, sigmas, MOSSMode::fast(),
      [&](int64_t step) { r.noiseSteps.push_back(step); return stepNoise; },
      [&](const MOSSSampler::Step& s) { r.sigmas.push_back(s.sigma); r.xs.push_back(s.x); },
      [&](const at::Tensor&, int64_t, float) { return std::make_pair(target, false); });
  EXPECT_EQ(r.sigmas, (std::vector<float>{0.99998f, 0.7f, 0.4f}));
  EXPECT_TRUE(at::equal(r.xs[0], noise));  // x starts at 1 x noise, not 0.99998 x noise
  // The steps starting at 1 and 0.7 request noise; the step from 0.4 to 0 does not.
  EXPECT_EQ(r.noiseSteps, (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(at::equal(out, target));  // the step to 0 returns the estimate itself

  // The first step in double: x' = (at / as) r x + at (1 - r) d + at q noise.
  auto scaler = [](double l) { return l * (std::exp(std::pow(l, 0.3)) + 10); };
  const double ls = 0.99998 / 0.00002, lt = 0.7 / 0.3;
  // at is sigma / lambda, which equals 1 - sigma: 0.3 for the target sigma and 0.00002 for the
  // start. The local variable named at does not hide the namespace in at::Tensor, since lookup
  // before :: ignores variables.
  const double at = 0.7 / lt, as = 0.99998 / ls, ratio = scaler(lt) / scaler(ls);
  // The clamp keeps the root real if rounding makes the difference negative. Here ratio is almost
  // 0, so q is close to lt = 2.333 and at * q close to 0.7: the first step gives about 0.3 of the
  // target plus 0.7 of the fresh noise.
  const double q = std::sqrt(std::max(0.0, lt * lt - ls * ls * ratio * ratio));
  const at::Tensor want = noise * (at / as * ratio) + target * (at * (1 - ratio)) + stepNoise * (at * q);
  EXPECT_TRUE(at::allclose(r.xs[1], want, 1e-3, 1e-4));
}

TEST(MOSSSampler, CancelOrASingleSigmaReturnsTheScaledNoise) {
  const at::Tensor noise = at::randn({128, 2, 2});
  int calls = 0;
  const MOSSSampler::Denoiser counted = [&](const at::Tensor& x, int64_t, float) {
    ++calls;
    return std::make_pair(x, false);
  };
  // One sigma makes no step, so the result is the noise times that sigma, and the empty callbacks
  // are not invoked.
  EXPECT_TRUE(at::equal(MOSSSampler::loop(noise, {0.5f}, MOSSMode::fast(), {}, {}, counted), noise * 0.5f));
  // The cancel flag is shared by the whole process. It stays set for both modes and must be reset
  // before the test ends, or later tests would start cancelled.
  core::Cancellation::cancel();
  for (const auto& mode : {MOSSMode::fast(), MOSSMode::quality()}) {
    EXPECT_TRUE(at::equal(MOSSSampler::loop(noise, {0.8f, 0.3f, 0.0f}, mode, {}, {}, counted), noise * 0.8f));
  }
  core::Cancellation::reset();
  EXPECT_EQ(calls, 0);
}

TEST(MOSSSampler, GuidanceSkipsBlock22OnlyInTheNegativePassInsideTheWindow) {
  fixtures::ScratchDir dir;
  fixtures::TinyMOSSDiT{}.write(dir / "dit.safetensors");
  const mossimage::MOSSTransformer model(core::Checkpoint((dir / "dit.safetensors").string()), {},
                                         core::Int8Storage::int8);
  const MOSSSampler sampler(model);
  const at::Tensor x = at::randn({128, 2, 2});
  const at::Tensor pos = at::randn({3, 32}), neg = at::randn({5, 32});
  // One sigma lies inside the window and one below its lower bound of about 0.833; the 0.8 in the
  // check just separates these two.
  for (float sigma : {0.9f, 0.5f}) {
    SCOPED_TRACE(sigma);
    const auto [d, skipped] = sampler.denoise(x, sigma, pos, neg, 3.0f);
    EXPECT_EQ(skipped, sigma > 0.8f);
    const std::set<int64_t> skip = skipped ? std::set<int64_t>{22} : std::set<int64_t>{};
    // The model's output is turned into a denoised estimate by x - v * sigma. The positive pass
    // runs with no skip even inside the window.
    const at::Tensor dPos = x - model(x, sigma, pos) * sigma;
    const at::Tensor dNeg = x - model(x, sigma, neg, skip) * sigma;
    // Guidance starts from the negative estimate and goes 3 times the way to the positive one.
    // Skipping the block in both passes, or in neither, would change the result at sigma 0.9.
    EXPECT_TRUE(at::allclose(d, dNeg + (dPos - dNeg) * 3.0f, 1e-5, 1e-5));
  }
}

}  // namespace

// The shared flow schedule picks and the Euler loop that the image samplers run on.
#include <gtest/gtest.h>

#include <numeric>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/FlowEuler.hpp"
#include "VelmoraCore/FlowSchedule.hpp"

namespace {

using core::FlowEuler;
namespace FlowSchedule = core::FlowSchedule;

// Each table entry holds its own index, so a picked value tells directly which entry was taken.
TEST(FlowSchedule, PicksEvenStridesFromTheTopOfTheTable) {
  struct Case {
    int64_t entries, steps;
    std::vector<int64_t> first;  // the first picked indices
    int64_t last;                // the last picked index before the closing 0
  };
  // Pick j is entries - 1 - trunc(j * entries / steps). For 1000 entries and 28 steps, j = 2 gives
  // 999 - trunc(71.43) = 928, and j = 27 gives 999 - 964 = 35.
  const std::vector<Case> cases = {
      {1000, 8, {999, 874, 749, 624}, 124},   // stride 125
      {10'000, 8, {9999, 8749, 7499}, 1249},  // stride 1250
      {10'000, 25, {9999, 9599}, 399},        // stride 400
      {1000, 28, {999, 964, 928}, 35},        // stride 35.71..., truncated
  };
  for (const Case& c : cases) {
    std::vector<float> table(static_cast<size_t>(c.entries));
    std::iota(table.begin(), table.end(), 0.0f);
    const std::vector<float> picked = FlowSchedule::pick(table, c.steps);
    // One value per step plus the closing 0. The assertion stops the test before the indexing
    // below could run past a shorter result.
    ASSERT_EQ(picked.size(), static_cast<size_t>(c.steps + 1)) << c.steps;
    for (size_t j = 0; j < c.first.size(); ++j) EXPECT_EQ(picked[j], c.first[j]) << c.steps << " " << j;
    EXPECT_EQ(picked[c.steps - 1], c.last) << c.steps;
    EXPECT_EQ(picked.back(), 0.0f);
  }
  // Zero steps leave just the closing 0, and a negative count is refused.
  EXPECT_EQ(FlowSchedule::pick({0.5f, 1.0f}, 0), std::vector<float>{0.0f});
  EXPECT_THROW(FlowSchedule::pick({1.0f}, -1), std::invalid_argument);
}

TEST(FlowSchedule, BothTablesRiseToExactlyOneAndShiftOneIsThePlainTime) {
  // The end is compared exactly, not within a tolerance. is_sorted also accepts equal neighbours.
  for (const auto& table : {FlowSchedule::timeShiftTable(1.15f, 10'000), FlowSchedule::shiftTable(3.0f, 1000)}) {
    EXPECT_EQ(table.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  }
  const std::vector<float> plain = FlowSchedule::shiftTable(1.0f, 1000);
  // Entry k - 1 holds time k / 1000, so the table starts at 0.001 and not at 0.
  for (int k : {1, 2, 500, 999}) EXPECT_EQ(plain[k - 1], static_cast<float>(k) / 1000.0f) << k;
  // Shift 3 at t = 1/2: 1.5 / 2.
  EXPECT_EQ(FlowSchedule::shiftTable(3.0f, 1000)[499], 0.75f);
}

TEST(FlowEuler, StepsSeeTheLatentBeforeEachUpdate) {
  const at::Tensor noise = at::randn({16, 2, 3}, at::kFloat);
  const std::vector<float> sigmas = {1.0f, 0.75f, 0.25f, 0.0f};
  std::vector<float> called;
  // A constant velocity: x runs from sigma0 * noise to sigma0 * noise - c * sigma0.
  auto denoise = [&](const at::Tensor& x, int64_t, float sigma) {
    called.push_back(sigma);
    // The velocity is given in bfloat16, where 0.5 is exact, while the latent must stay float32 to
    // the end.
    return FlowEuler::denoised(x, at::full_like(x, 0.5f).to(at::kBFloat16), sigma);
  };
  std::vector<FlowEuler::Step> steps;
  at::Tensor x = FlowEuler::sample(noise, sigmas, denoise, [&](const FlowEuler::Step& s) { steps.push_back(s); });
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(called, (std::vector<float>{1.0f, 0.75f, 0.25f}));
  float expectedShift = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_EQ(steps[k].index, static_cast<int64_t>(k));
    EXPECT_EQ(steps[k].sigma, sigmas[k]);
    // The kept steps share storage with the tensors they were given, so a latent updated in place
    // would show its last values in every entry.
    EXPECT_TRUE(at::allclose(steps[k].x, noise + expectedShift, 1e-6, 1e-6)) << k;
    EXPECT_TRUE(at::allclose(steps[k].denoised, steps[k].x - 0.5f * sigmas[k], 1e-6, 1e-6)) << k;
    // The shift adds up 0.5 times each change of sigma: 0 before the first step, then -0.125,
    // -0.375 and finally -0.5, which is the offset of the result.
    expectedShift += 0.5f * (sigmas[k + 1] - sigmas[k]);
  }
  EXPECT_EQ(x.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::allclose(x, noise - 0.5f, 1e-5, 1e-5));
}

TEST(FlowEuler, ACancelOrASingleSigmaReturnsTheScaledNoiseWithoutACall) {
  const at::Tensor noise = at::randn({2, 2, 2}, at::kFloat).to(at::kBFloat16);
  bool called = false;
  const FlowEuler::Denoiser denoise = [&](const at::Tensor& x, int64_t, float) { called = true; return x; };
  const FlowEuler::OnStep step = [&](const FlowEuler::Step&) { called = true; };
  // The cancel stays set until reset, so it is cleared straight after the one call it is meant
  // for; the single-sigma call must return early on its own account.
  core::Cancellation::cancel();
  const at::Tensor cancelled = FlowEuler::sample(noise, {0.5f, 0.25f, 0.0f}, denoise, step);
  core::Cancellation::reset();
  const at::Tensor single = FlowEuler::sample(noise, {0.5f}, denoise, step);
  EXPECT_FALSE(called);
  for (const at::Tensor& x : {cancelled, single}) {
    EXPECT_EQ(x.scalar_type(), at::kFloat);
    // The noise is widened to float32 before it is scaled by the first sigma, 0.5.
    EXPECT_TRUE(at::equal(x, noise.to(at::kFloat) * 0.5f));
  }
  // Without a first sigma there is nothing to scale the noise by.
  EXPECT_THROW(FlowEuler::sample(noise, {}, denoise, step), std::out_of_range);
}

}  // namespace

/*
 * Checks the two H3Image samplers, Euler for video alone and ER-SDE for video with audio, against
 * denoisers whose right answer is known beforehand. A test hands a fake to a sampler, lets the
 * sampler drive it down a list of sigmas, then reads the fake's recorded calls, the callbacks'
 * logs and the final latents. ER-SDE states are held against a scalar recurrence in double, which
 * works because constant tensors make every element follow one path. Cancellation is shared state,
 * so a test that raises it has to reset it before the next sampler run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FakeDenoiser.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3Image.hpp"
#include "VelmoraCore/Cancellation.hpp"

using fixtures::randomTensor;
using h3::H3Image;
using h3::H3Layout;
using h3test::FakeDenoiser;

namespace {

// Five text rows and five mask values match the leading 5 of the layouts used below.
const h3::H3Transformer::Conditioning kCond{at::zeros({5, 64}), {1, 1, 1, 1, 1}, std::nullopt, std::nullopt};

double maxDiff(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<double>(); }

// A denoised estimate that moves from step to step, so the multistep stages have differences
// to work on: d(σ) = x0·(1 + σ).
struct DriftingDenoiser : FakeDenoiser {
  using FakeDenoiser::FakeDenoiser;
  // The returned pair inverts x − σ·v, so the sampler recovers x0·(1 + σ). σ must not be 0 and
  // audio must be present, since both are used unchecked. The base result is dropped; the call
  // stays for the bookkeeping that the tests read from the fake.
  std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(const at::Tensor& video,
                                                                  const std::optional<at::Tensor>& audio, float sigma,
                                                                  const h3::H3Transformer::Conditioning& c,
                                                                  const H3Layout& l, float sv, float sa,
                                                                  bool held) override {
    FakeDenoiser::forwardStreams(video, audio, sigma, c, l, sv, sa, held);
    return {(video - x0 * (1 + sigma)) / sigma, (*audio - y0 * (1 + sigma)) / sigma};
  }
};

// The ER-SDE recurrence on one scalar, in double, for a fixed noise value.
std::vector<double> scalarERSDE(const std::vector<float>& sigmas, double x, double x0, double noise) {
  const auto g = [](double l) { return l * (std::exp(std::pow(l, 0.3)) + 10); };
  std::vector<double> lam, out;
  // λ is σ / (1 − σ): 0.5 gives 1 and 0.9999 gives about 9999. A σ of 1 would divide by zero, so
  // the list has to arrive with its first value already clamped.
  for (float s : sigmas) lam.push_back(s == 0 ? 0 : s / (1.0 - s));
  std::optional<double> dPrev, d1Prev;
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const double s = sigmas[i], n = sigmas[i + 1];
    const double d = x0 * (1 + static_cast<double>(static_cast<float>(s)));
    if (n == 0) {
      x = d;
    } else {
      // as and at come out as 1 − s and 1 − n. From λ 1 to λ 0.5, rho is 6.13 / 12.72, about 0.48.
      const double ls = lam[i], lt = lam[i + 1], as = s / ls, at = n / lt, rho = g(lt) / g(ls);
      x = (at / as) * rho * x + at * (1 - rho) * d;
      if (i >= 1 && dPrev) {
        // delta is negative on a falling list, so h is positive and p climbs from lt to one step
        // short of ls. The sums times h approximate the integrals of 1/g(p) and (p − ls)/g(p) over
        // that span.
        const double delta = lt - ls, h = delta / -200;
        double s1 = 0, s2 = 0;
        for (int j = 0; j < 200; ++j) {
          const double p = lt + h * j;
          s1 += 1 / g(p);
          s2 += (p - ls) / g(p);
        }
        s1 *= h;
        s2 *= h;
        const double d1 = (d - *dPrev) / (ls - lam[i - 1]);
        x += at * (delta + s1 * g(lt)) * d1;
        // This term needs two slopes, and d1Prev is first set at step 1.
        if (i >= 2 && d1Prev) x += at * (delta * delta * 0.5 + s2 * g(lt)) * ((d1 - *d1Prev) / ((ls - lam[i - 2]) * 0.5));
        d1Prev = d1;
      }
      // A negative value under the root gives NaN, which counts as no noise. From λ 1 to λ 0.5 it
      // is √(0.25 − 0.232), about 0.13.
      const double amp = std::sqrt(lt * lt - rho * (ls * ls * rho));
      x += at * (std::isnan(amp) ? 0 : amp) * noise;
    }
    dPrev = d;
    out.push_back(x);
  }
  return out;
}

}  // namespace

TEST(H3ImageSamplers, EulerMakesOneCallPerStepAndLandsOnTheEstimate) {
  const at::Tensor x0 = randomTensor({1, 4, 1, 2, 2}, at::kFloat, 1), noise = randomTensor({1, 4, 1, 2, 2}, at::kFloat, 2);
  FakeDenoiser fake(x0, at::Tensor());
  fake.audioHead = false;
  const H3Layout layout{5, 1, 2, 2, 0};
  // Eight steps need nine values, with one model call for each gap between neighbours.
  const std::vector<float> sigmas = H3Image::simpleSigmas({1, 0.8, 0.5, 0.3, 0.1}, 8);
  ASSERT_EQ(sigmas.size(), 9u);
  std::vector<int> steps;
  const at::Tensor out = H3Image::sampleEuler(fake, noise, sigmas, kCond, layout, {}, {}, [&](int i) { steps.push_back(i); });
  EXPECT_EQ(fake.calls.size(), 8u);
  EXPECT_EQ(steps.size(), 8u);
  EXPECT_LT(maxDiff(out, x0), 1e-5);
  EXPECT_EQ(fake.running, sigmas);
  // A single sigma leaves no gap to step over, so the noise comes back bit for bit.
  EXPECT_TRUE(at::equal(H3Image::sampleEuler(fake, noise, {0.7f}, kCond, layout), noise));
  FakeDenoiser withAudio(x0, x0);
  EXPECT_THROW(H3Image::sampleEuler(withAudio, noise, sigmas, kCond, layout), std::logic_error);
  EXPECT_THROW(H3Image::sampleEuler(fake, noise, sigmas, kCond, H3Layout{5, 1, 2, 2, 3}), std::logic_error);
  EXPECT_THROW(H3Image::sampleEuler(fake, noise, {}, kCond, layout), std::invalid_argument);
}

TEST(H3ImageSamplers, ERSDEStagesNoiseDrawsAndTheClampedFirstSigma) {
  const at::Tensor x0 = at::full({1, 1, 1, 2, 2}, 0.7f), y0 = at::full({1, 1, 2, 2}, -0.4f);
  const at::Tensor nv = at::full({1, 1, 1, 2, 2}, 0.3f), na = at::full({1, 1, 2, 2}, 1.2f);
  DriftingDenoiser fake(x0, y0);
  const H3Layout layout{5, 1, 2, 2, 2};
  std::vector<int> draws;
  const auto stepNoise = [&](int i) {
    draws.push_back(i);
    return std::pair<at::Tensor, at::Tensor>{at::full_like(nv, 0.5f), at::full_like(na, 0.5f)};
  };
  std::vector<double> states;
  const auto onModel = [&](int, float, const at::Tensor& xv, const at::Tensor&, const at::Tensor&, const at::Tensor&) {
    states.push_back(xv.flatten()[0].item<double>());
  };
  auto [v, a] = H3Image::sampleERSDE(fake, nv, na, H3Image::pH3Sigmas(), kCond, layout, stepNoise, {}, onModel);
  EXPECT_EQ(fake.calls.size(), 8u);
  // Eight steps make only seven draws: the step that lands on σ 0 adds no noise.
  EXPECT_EQ(draws, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fake.calls[0].sigma, 0.9999f);
  ASSERT_TRUE(fake.running);
  EXPECT_EQ(fake.running->front(), 0.9999f);
  // Stage 1 plus noise on step 0, stage 2 from step 1, stage 3 from step 2: a scalar recurrence
  // in double agrees with every state the model sees.
  std::vector<float> working = H3Image::pH3Sigmas();
  working[0] = 0.9999f;
  const auto want = scalarERSDE(working, 0.3, 0.7, 0.5);
  // states[0] is the starting noise, so states[i] pairs with the recurrence's result of step i −
  // 1.
  for (size_t i = 1; i < states.size(); ++i) EXPECT_NEAR(states[i], want[i - 1], 2e-5) << "step " << i;
  // The last sigma is 0: the state is the last denoised estimate, x0·(1 + σ).
  EXPECT_NEAR(v.flatten()[0].item<double>(), 0.7 * (1 + 0.528718), 1e-5);
  // With 0.528718 as the last σ before 0, video ends at about 1.0701 and audio at about −0.6115.
  EXPECT_NEAR(a.flatten()[0].item<double>(), -0.4 * (1 + 0.528718), 1e-5);
  // One value: the noises, no call, no draw, the list as given.
  DriftingDenoiser once(x0, y0);
  draws.clear();
  auto [ov, oa] = H3Image::sampleERSDE(once, nv, na, {1.0f}, kCond, layout, stepNoise);
  EXPECT_TRUE(at::equal(ov, nv));
  EXPECT_TRUE(once.calls.empty() && draws.empty());
  EXPECT_EQ(once.running, std::vector<float>{1.0f});
}

TEST(H3ImageSamplers, ACancelReturnsTheLastFinishedStep) {
  const at::Tensor x0 = at::full({1, 1, 1, 2, 2}, 0.7f), y0 = at::full({1, 1, 2, 2}, -0.4f);
  const at::Tensor nv = at::full({1, 1, 1, 2, 2}, 0.3f), na = at::full({1, 1, 2, 2}, 1.2f);
  DriftingDenoiser fake(x0, y0);
  const auto stepNoise = [&](int) { return std::pair<at::Tensor, at::Tensor>{at::zeros_like(nv), at::zeros_like(na)}; };
  std::vector<at::Tensor> seen;
  const auto onModel = [&](int, float, const at::Tensor& xv, const at::Tensor&, const at::Tensor&, const at::Tensor&) {
    // The clone keeps this snapshot independent of whatever the sampler later does to its tensor.
    seen.push_back(xv.clone());
  };
  const auto onStep = [&](int i) {
    if (i == 2) core::Cancellation::cancel();
  };
  auto [v, a] = H3Image::sampleERSDE(fake, nv, na, H3Image::pH3Sigmas(), kCond, H3Layout{5, 1, 2, 2, 2}, stepNoise, {},
                                     onModel, onStep);
  core::Cancellation::reset();
  EXPECT_EQ(fake.calls.size(), 3u);
  // A fresh run's fourth model input is the state after step 2.
  DriftingDenoiser full(x0, y0);
  // The cancelled run left three entries; without clearing them, seen[3] would be the full run's
  // starting noise.
  seen.clear();
  H3Image::sampleERSDE(full, nv, na, H3Image::pH3Sigmas(), kCond, H3Layout{5, 1, 2, 2, 2}, stepNoise, {}, onModel);
  EXPECT_TRUE(at::equal(v, seen[3]));

  FakeDenoiser euler(x0, at::Tensor());
  euler.audioHead = false;
  // Raised before the first step, the cancel must prevent even one model call.
  core::Cancellation::cancel();
  const at::Tensor stopped = H3Image::sampleEuler(euler, nv, H3Image::pH3Sigmas(), kCond, H3Layout{5, 1, 2, 2, 0});
  core::Cancellation::reset();
  EXPECT_TRUE(euler.calls.empty());
  EXPECT_TRUE(at::equal(stopped, nv));
}

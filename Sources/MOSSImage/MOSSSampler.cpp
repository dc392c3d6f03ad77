/*
 * Turns noise into a latent under guidance from a positive and a negative prompt. sample binds the
 * prompts and the guidance strength into a denoiser and passes it to loop, which runs either the
 * shared Euler loop or the stochastic ER-SDE loop written here. The negative pass may skip a
 * layer, and that flag travels with the denoised estimate to the step callback.
 */
#include "MOSSImage/MOSSSampler.hpp"

#include <cmath>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FlowEuler.hpp"

namespace mossimage {
namespace {

// The ER-SDE noise scaler N(l) = l (e^(l^0.3) + 10).
float noiseScaler(float l) { return l * (std::exp(std::pow(l, 0.3f)) + 10.0f); }

at::Tensor erSDE(const at::Tensor& x0, const std::vector<float>& given, const MOSSSampler::StepNoise& stepNoise,
                 const MOSSSampler::OnStep& onStep, const MOSSSampler::Denoiser& denoise) {
  const MOSSSampler::ERSDECoefficients coefficients(given);
  const auto& sig = coefficients.sigmas;
  const auto& lam = coefficients.lambdas;
  at::Tensor x = x0, dPrev, d1Prev;
  for (size_t i = 0; i + 1 < sig.size(); ++i) {
    if (core::Cancellation::isCancelled()) break;
    auto [d, skipped] = denoise(x, static_cast<int64_t>(i), sig[i]);
    if (onStep) onStep({static_cast<int64_t>(i), sig[i], skipped, x, d});
    // At sigma 0 lambda is 0 too and the ratio below would be 0 / 0, so the step takes the
    // estimate itself.
    if (sig[i + 1] == 0.0f) {
      x = d;
    } else {
      const float ls = lam[i], lt = lam[i + 1];
      // Lambda is sigma / (1 - sigma), so these ratios equal 1 - sigma: sigma 0.8 has lambda 4 and
      // gives 0.2.
      const float at = sig[i + 1] / lt, as = sig[i] / ls;
      const float r = noiseScaler(lt) / noiseScaler(ls);
      at::Tensor next = x * ((at / as) * r) + d * (at * (1.0f - r));
      if (i >= 1) {
        const float dt = lt - ls;
        // Lambda falls, so dt is negative and step positive. The 200 points run from lt up towards
        // ls and approximate the integrals of 1 / N and (g - ls) / N.
        const float step = dt / -200.0f;
        float sum1 = 0, sum2 = 0;
        for (int j = 0; j < 200; ++j) {
          const float g = lt + step * static_cast<float>(j);
          sum1 += 1.0f / noiseScaler(g);
          sum2 += (g - ls) / noiseScaler(g);
        }
        const float s1 = step * sum1, s2 = step * sum2;
        const at::Tensor d1 = (d - dPrev) / (ls - lam[i - 1]);
        next = next + d1 * (at * (dt + s1 * noiseScaler(lt)));
        if (i >= 2 && d1Prev.defined()) {
          // Half the span of two lambda intervals is the distance between their midpoints, which
          // makes this a second divided difference.
          const at::Tensor d2 = (d1 - d1Prev) / ((ls - lam[i - 2]) * 0.5f);
          next = next + d2 * (at * (dt * dt * 0.5f + s2 * noiseScaler(lt)));
        }
        d1Prev = d1;
      }
      float q = std::sqrt(lt * lt - ls * ls * r * r);
      // A negative radicand gives NaN; zero makes the step add no noise instead of spoiling the
      // latent.
      if (std::isnan(q)) q = 0.0f;
      next = next + stepNoise(static_cast<int64_t>(i)).to(at::kFloat) * (at * q);
      x = next;
    }
    core::eval(x);
    dPrev = d;
  }
  return x;
}

}  // namespace

MOSSSampler::ERSDECoefficients::ERSDECoefficients(std::vector<float> given) : sigmas(std::move(given)) {
  // Sigma 1 would divide by zero and make lambda infinite; 0.99998 gives about 50,000. The change
  // stays in this copy, so loop still scales the noise by the given sigma.
  if (sigmas.size() >= 2 && sigmas[0] >= 1.0f) sigmas[0] = 0.99998f;
  for (float s : sigmas) lambdas.push_back(std::exp(std::log(s / (1.0f - s))));
}

std::pair<at::Tensor, bool> MOSSSampler::denoise(const at::Tensor& x, float sigma, const at::Tensor& positive,
                                                 const at::Tensor& negative, float cfg) const {
  const at::Tensor dPos = x - model_(x, sigma, positive) * sigma;
  const bool skipped = inSLGWindow(static_cast<double>(sigma));
  const std::set<int64_t> skip = skipped ? std::set<int64_t>{slgLayer} : std::set<int64_t>{};
  const at::Tensor dNeg = x - model_(x, sigma, negative, skip) * sigma;
  // Guidance mixes denoised estimates, not velocities: cfg 1 gives dPos, and cfg 3 goes three
  // times the distance from dNeg to dPos.
  const at::Tensor d = dNeg + (dPos - dNeg) * cfg;
  core::eval(d);
  return {d, skipped};
}

at::Tensor MOSSSampler::loop(const at::Tensor& noise, const std::vector<float>& sigmas, const MOSSMode& mode,
                             const StepNoise& stepNoise, const OnStep& onStep, const Denoiser& denoise) {
  if (mode.sampler == MOSSMode::Sampler::erSDE)
    return erSDE(noise.to(at::kFloat) * sigmas.at(0), sigmas, stepNoise, onStep, denoise);
  // The shared loop's denoiser returns a tensor alone, so the flag passes through this variable.
  // It is right only if each step's callback runs after that step's denoise and before the next.
  bool skipped = false;
  const core::FlowEuler::Denoiser guided = [&](const at::Tensor& x, int64_t index, float sigma) {
    auto [d, skip] = denoise(x, index, sigma);
    skipped = skip;
    return d;
  };
  core::FlowEuler::OnStep step;
  // Left empty when the caller gave no callback, so the wrapper cannot call an empty function.
  if (onStep) step = [&](const core::FlowEuler::Step& s) { onStep({s.index, s.sigma, skipped, s.x, s.denoised}); };
  return core::FlowEuler::sample(noise, sigmas, guided, step);
}

at::Tensor MOSSSampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas, const at::Tensor& positive,
                               const at::Tensor& negative, const MOSSMode& mode, const StepNoise& stepNoise,
                               const OnStep& onStep) const {
  return loop(noise, sigmas, mode, stepNoise, onStep, [&](const at::Tensor& x, int64_t, float sigma) {
    return denoise(x, sigma, positive, negative, mode.cfg);
  });
}

}  // namespace mossimage

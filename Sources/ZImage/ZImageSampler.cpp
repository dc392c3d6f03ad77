/*
 * Integrates a latent from noise down the sigma list, calling the model once per step. Each step
 * turns the prediction into a denoised estimate and moves x towards it, using the previous
 * estimate as well where one exists.
 */
#include "ZImage/ZImageSampler.hpp"

#include <cmath>
#include <optional>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FlowEuler.hpp"
#include "VelmoraCore/FlowSchedule.hpp"
#include "ZImage/ZImageTransformer.hpp"

namespace zimage {

ZImageSampler::ZImageSampler(const ZImageTransformer& model)
    : model_([&model](const at::Tensor& x, float sigma, const at::Tensor& context) {
        // Holds a reference, so the transformer must outlive the sampler.
        return model(x, sigma, context);
      }) {}

std::vector<float> ZImageSampler::sigmas(int64_t count, float shiftValue) {
  return core::FlowSchedule::pick(core::FlowSchedule::shiftTable(shiftValue, 1000), count);
}

at::Tensor ZImageSampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                 const at::Tensor& context, const OnStep& onStep) const {
  at::Tensor x = noise.to(at::kFloat) * sigmas.at(0);
  std::optional<at::Tensor> previous;
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    if (core::Cancellation::isCancelled()) break;
    const float s = sigmas[i], s1 = sigmas[i + 1];
    const at::Tensor denoised = core::FlowEuler::denoised(x, model_(x, s, context), s);
    core::eval(denoised);
    if (onStep) onStep(Step{static_cast<int64_t>(i), s, x, denoised});
    at::Tensor next;
    // The first step has no earlier estimate, and sigma 0 has no logarithm. With s1 = 0 the Euler
    // branch lands on denoised itself.
    if (s1 != 0.0f && previous) {
      const float h = std::log(s) - std::log(s1);
      // Consecutive sigmas must differ, or h is zero. For 0.8, 0.4, 0.2 at the middle one, h = ln
      // 2, c2 = -1, b2 is about -0.40 and b1 about 1.12, so the step extrapolates away from the
      // older estimate.
      const float c2 = (std::log(s) - std::log(sigmas[i - 1])) / h;
      const float phi1 = std::expm1(-h) / -h;
      const float b2 = ((phi1 - 1.0f) / -h) / c2;
      const float b1 = phi1 - b2;
      next = x * std::exp(-h) + (denoised * b1 + *previous * b2) * h;
    } else {
      next = x + ((x - denoised) / s) * (s1 - s);
    }
    core::eval(next);
    previous = denoised;
    x = next;
  }
  return x / scaleFactor + shiftFactor;
}

}  // namespace zimage

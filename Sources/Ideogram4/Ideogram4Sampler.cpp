/*
 * Runs both transformers at each sigma, turns each velocity into a denoised estimate and blends
 * the two; core::FlowEuler owns the stepping.
 */
#include "Ideogram4/Ideogram4Sampler.hpp"

#include "VelmoraCore/FlowEuler.hpp"

namespace ideogram4 {

float Ideogram4Sampler::cfg(float sigma) {
  // Compared in double, so a sigma of 0.3f, about 0.300000012, still gets 7.
  return static_cast<double>(sigma) <= overrideBelow ? overrideCfg : cfgScale;
}

at::Tensor Ideogram4Sampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                    const at::Tensor& context, const StepCallback& onStep) const {
  const at::Tensor uncondContext = at::zeros_like(context);
  const core::FlowEuler::Denoiser guided = [&](const at::Tensor& x, int64_t, float sigma) {
    const at::Tensor dc = core::FlowEuler::denoised(x, cond_(x, sigma, context), sigma);
    const at::Tensor du = core::FlowEuler::denoised(x, uncond_(x, sigma, uncondContext), sigma);
    // Extrapolates past the conditional estimate: du 1, dc 2 and scale 7 give 8.
    return du + (dc - du) * cfg(sigma);
  };
  core::FlowEuler::OnStep step;
  if (onStep) {
    step = [&](const core::FlowEuler::Step& s) { onStep(Step{s.index, s.sigma, cfg(s.sigma), s.x, s.denoised}); };
  }
  return core::FlowEuler::sample(noise, sigmas, guided, step);
}

}  // namespace ideogram4

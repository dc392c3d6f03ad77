#include "Ideogram4/Ideogram4Sampler.hpp"

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace ideogram4 {

float Ideogram4Sampler::cfg(float sigma) {
  return static_cast<double>(sigma) <= overrideBelow ? overrideCfg : cfgScale;
}

at::Tensor Ideogram4Sampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                    const at::Tensor& context, const StepCallback& onStep) const {
  const at::Tensor uncondContext = at::zeros_like(context);
  at::Tensor x = noise.to(at::kFloat) * sigmas.front();
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    if (core::Cancellation::isCancelled()) break;
    const float sigma = sigmas[i];
    const at::Tensor dc = x - cond_(x, sigma, context).to(at::kFloat) * sigma;
    const at::Tensor du = x - uncond_(x, sigma, uncondContext).to(at::kFloat) * sigma;
    const float s = cfg(sigma);
    const at::Tensor denoised = du + (dc - du) * s;
    core::eval(denoised);
    if (onStep) onStep(Step{static_cast<int64_t>(i), sigma, s, x, denoised});
    const float delta = sigmas[i + 1] - sigma;
    x = x + ((x - denoised) / sigma) * delta;
    core::eval(x);
  }
  return x;
}

}  // namespace ideogram4

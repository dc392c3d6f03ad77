// The Qwen-Image schedules and sampling loop, on the shared flow schedule and Euler loop.
#include <stdexcept>

#include "Krea2/Krea2Sampler.hpp"
#include "QwenImage/QwenImageSampler.hpp"

namespace qwenimage {

std::vector<float> QwenImageSampler::simpleSigmas(int64_t steps, float shift) {
  return krea2::Krea2Sampler::sigmas(steps, shift);
}

std::vector<float> QwenImageSampler::sigmas(Mode mode) {
  return mode == Mode::turbo ? turboSigmas : simpleSigmas(baseSteps, shift);
}

at::Tensor QwenImageSampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                    const QwenImageTransformer::Prefix& prefix, const OnStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("sample: the sigma list is empty");
  const krea2::Krea2Sampler::ModelCall call = [&](const at::Tensor& x, float sigma) {
    return model_(x, sigma, prefix);
  };
  krea2::Krea2Sampler::OnStep step;
  if (onStep) {
    step = [&](const krea2::Krea2Sampler::Step& s) { onStep(Step{s.index, s.sigma, s.x, s.denoised}); };
  }
  return latentOut(krea2::Krea2Sampler::euler(noise, sigmas, call, step));
}

}  // namespace qwenimage

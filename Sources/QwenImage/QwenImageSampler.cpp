// The Qwen-Image schedules and sampling loop, on the shared flow schedule and Euler loop.
#include <stdexcept>

#include "QwenImage/QwenImageSampler.hpp"
#include "VelmoraCore/FlowSchedule.hpp"

namespace qwenimage {

// The shift parameter hides the class constant of the same name, so other schedules can be built;
// sigmas passes the constants 25 and 0.69 for the base mode.
std::vector<float> QwenImageSampler::simpleSigmas(int64_t steps, float shift) {
  return core::FlowSchedule::pick(core::FlowSchedule::timeShiftTable(shift, 10'000), steps);
}

std::vector<float> QwenImageSampler::sigmas(Mode mode) {
  return mode == Mode::turbo ? turboSigmas : simpleSigmas(baseSteps, shift);
}

at::Tensor QwenImageSampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                    const QwenImageTransformer::Prefix& prefix, const OnStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("sample: the sigma list is empty");
  const auto denoise = [&](const at::Tensor& x, int64_t, float sigma) {
    // The prefix is the same at every step, so its keys and values are computed once and reused;
    // only x and sigma change.
    return core::FlowEuler::denoised(x, model_(x, sigma, prefix), sigma);
  };
  // Leaves the normalised space once, after the loop, so onStep sees normalised latents.
  return latentOut(core::FlowEuler::sample(noise, sigmas, denoise, onStep));
}

}  // namespace qwenimage

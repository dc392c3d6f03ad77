/*
 * Runs one image's denoising loop: each step turns the transformer's velocity into a denoised
 * estimate, and the latent the loop ends on is de-normalised once.
 */
#include "Krea2/Krea2Sampler.hpp"
#include "Krea2/Krea2Transformer.hpp"

namespace krea2 {

at::Tensor Krea2Sampler::sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                                const at::Tensor& context, const OnStep& onStep) const {
  auto denoise = [&](const at::Tensor& x, int64_t, float sigma) {
    return core::FlowEuler::denoised(x, model(x, sigma, context, nullptr), sigma);
  };
  return denormalize(core::FlowEuler::sample(noise, sigmas, denoise, onStep));
}

}  // namespace krea2

/*
 * Integrates a latent from noise down the sigma list with first-order Euler steps, reporting each
 * step before its update. A cancel returns the latent as it stands.
 */
#include "Krea2/Krea2Sampler.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace krea2 {
namespace {

at::Tensor scalar(float value) { return at::scalar_tensor(value, at::kFloat); }

}  // namespace

at::Tensor Krea2Sampler::euler(const at::Tensor& noise, const std::vector<float>& sigmas,
                               const ModelCall& model, const OnStep& onStep) {
  at::Tensor x = scalar(sigmas.at(0)) * noise.to(at::kFloat);
  // The last sigma is only a target, so a closing 0 never becomes the divisor s.
  for (size_t k = 0; k + 1 < sigmas.size(); ++k) {
    if (core::Cancellation::isCancelled()) break;
    const float sigma = sigmas[k], next = sigmas[k + 1];
    const at::Tensor s = scalar(sigma);
    at::Tensor v = model(x, sigma).to(at::kFloat);
    at::Tensor denoised = x - v * s;
    core::eval(denoised);
    if (onStep) onStep(Step{static_cast<int64_t>(k), sigma, x, denoised});
    at::Tensor d = (x - denoised) / s;
    // A next sigma of 0 lands on denoised, up to rounding.
    x = x + d * scalar(next - sigma);
    core::eval(x);
  }
  return x;
}

}  // namespace krea2

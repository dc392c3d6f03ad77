/*
 * Walks a latent from scaled noise down a list of sigmas, one denoiser call per step.
 */
#include "VelmoraCore/FlowEuler.hpp"

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace core {
namespace {

at::Tensor scalar(float value) { return at::scalar_tensor(value, at::kFloat); }

}  // namespace

at::Tensor FlowEuler::denoised(const at::Tensor& x, const at::Tensor& velocity, float sigma) {
  return x - velocity.to(at::kFloat) * scalar(sigma);
}

at::Tensor FlowEuler::sample(const at::Tensor& noise, const std::vector<float>& sigmas, const Denoiser& denoise,
                             const OnStep& onStep) {
  // An empty sigma list throws std::out_of_range here.
  at::Tensor x = scalar(sigmas.at(0)) * noise.to(at::kFloat);
  for (size_t k = 0; k + 1 < sigmas.size(); ++k) {
    if (Cancellation::isCancelled()) break;
    const float sigma = sigmas[k], next = sigmas[k + 1];
    const auto index = static_cast<int64_t>(k);
    at::Tensor d = denoise(x, index, sigma);
    eval(d);
    if (onStep) onStep(Step{index, sigma, x, d});
    // With sigma 1, next 0.75, x 2 and d 1, x becomes 1.75. The last sigma is never a divisor, so
    // it may be 0.
    x = x + ((x - d) / scalar(sigma)) * scalar(next - sigma);
    eval(x);
  }
  return x;
}

}  // namespace core

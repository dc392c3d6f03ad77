#pragma once
// The first-order Euler loop of flow-matching samplers. The caller's denoiser gives the clean
// estimate at (x, sigma) (a velocity model's x - sigma v, or a guided mix of two); the loop
// turns it back into a slope and steps to the next sigma.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace core {

class FlowEuler {
 public:
  struct Step {
    int64_t index = 0;
    float sigma = 0;
    at::Tensor x;         // the latent at this step's sigma, before the update, float32
    at::Tensor denoised;  // the step's clean estimate, evaluated
  };
  using OnStep = std::function<void(const Step&)>;
  using Denoiser = std::function<at::Tensor(const at::Tensor& x, int64_t index, float sigma)>;

  // x = sigma0 * noise in float32, then per step (stopping early, without an error, when the
  // cancel flag is set): denoised = denoise(x), evaluated; onStep; x += (x - denoised) / sigma *
  // (sigma' - sigma), evaluated. Returns the last x; a single sigma runs no step.
  static at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas, const Denoiser& denoise,
                           const OnStep& onStep);

  // x - velocity * sigma, the velocity widened to float32.
  static at::Tensor denoised(const at::Tensor& x, const at::Tensor& velocity, float sigma);
};

}  // namespace core

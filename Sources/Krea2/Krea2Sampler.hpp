#pragma once
// The Krea 2 flow sampler: a time-shifted sigma table picked at even strides, a first-order
// Euler loop with no guidance, and the Wan 2.1 latent de-normalisation. The sigma rule and the
// Euler loop take their model call as a parameter, so that other flow models reuse them.
#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace krea2 {

class Krea2Transformer;

class Krea2Sampler {
 public:
  struct Step {
    int64_t index;
    float sigma;
    at::Tensor x;         // the latent at this step's sigma, before the update
    at::Tensor denoised;  // x - sigma * v, evaluated
  };
  using OnStep = std::function<void(const Step&)>;
  // The velocity of the model at latent x and sigma.
  using ModelCall = std::function<at::Tensor(const at::Tensor& x, float sigma)>;

  static constexpr int64_t steps = 8;
  static constexpr float shift = 1.15f;
  static const std::array<float, 16> latentsMean;
  static const std::array<float, 16> latentsStd;

  // steps + 1 sigmas falling from 1 to exactly 0, picked from 10,000 entries
  // e^shift / (e^shift + 1/t - 1), t = (i + 1) / 10,000. steps must not be negative.
  static std::vector<float> sigmas(int64_t steps, float shift);
  // x = sigma0 * noise, then per step (stopping early when cancelled) denoised = x - sigma * v,
  // x += (x - denoised) / sigma * (sigma' - sigma); float32 throughout. Returns the last x.
  static at::Tensor euler(const at::Tensor& noise, const std::vector<float>& sigmas,
                          const ModelCall& model, const OnStep& onStep);
  // x [16, h, w] * latentsStd + latentsMean, per channel.
  static at::Tensor denormalize(const at::Tensor& x);

  explicit Krea2Sampler(const Krea2Transformer& model) : model(model) {}

  // One image's noise [16, h, w] to its de-normalised latent; a cancel ends the loop early and
  // the caller checks for it afterwards.
  at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                    const at::Tensor& context, const OnStep& onStep) const;

  const Krea2Transformer& model;
};

}  // namespace krea2

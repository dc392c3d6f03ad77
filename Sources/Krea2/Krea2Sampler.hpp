#pragma once
// The Krea 2 flow sampler: a time-shifted sigma table picked at even strides, a first-order
// Euler loop with no guidance, and the Wan 2.1 latent de-normalisation. The schedule and the loop
// are the shared flow ones of VelmoraCore.
#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <vector>

#include "VelmoraCore/FlowEuler.hpp"

namespace krea2 {

class Krea2Transformer;

class Krea2Sampler {
 public:
  // x is the latent at the step's sigma before the update; denoised is x - sigma * v, evaluated.
  using Step = core::FlowEuler::Step;
  using OnStep = core::FlowEuler::OnStep;

  static constexpr int64_t steps = 8;
  static constexpr float shift = 1.15f;
  static const std::array<float, 16> latentsMean;
  static const std::array<float, 16> latentsStd;

  // steps + 1 sigmas falling from 1 to exactly 0, picked from 10,000 entries
  // e^shift / (e^shift + 1/t - 1), t = (i + 1) / 10,000. steps must not be negative.
  static std::vector<float> sigmas(int64_t steps, float shift);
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

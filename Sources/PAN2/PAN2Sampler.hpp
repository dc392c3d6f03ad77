#pragma once
// PAN 2's sampling loop: the shifted flow-matching schedule, one transformer pass per step on the
// latent with the condition channels appended (two with guidance, the conditioned frames keeping
// the positive prediction), and an Euler step per sigma.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "PAN2/PAN2Transformer.hpp"

namespace pan2 {

struct PAN2Sampler {
  struct Inputs {
    at::Tensor noise;         // [48, T, H, W]
    at::Tensor condition;     // [49, T, H, W]
    int64_t conditionFrames = 0;
    at::Tensor positive;      // [Lp, dim]
    std::optional<at::Tensor> negative;
    float cfg = 1;
    int64_t steps = 0;
    float shift = 1;
  };
  struct Schedule {
    std::vector<float> sigmas;     // steps + 1, ending with 0
    std::vector<float> timesteps;  // steps, sigma * 1000
  };
  // (step index, latent before the update, velocity)
  using StepCallback = std::function<void(int64_t, const at::Tensor&, const at::Tensor&)>;

  // The most steps a render takes.
  static constexpr int64_t kMaxSteps = 200;

  static Schedule schedule(int64_t steps, float shift);
  // The final latent [48, T, H, W] float32; throws core::Cancellation::Cancelled at a step's start.
  static at::Tensor sample(const PAN2Transformer& model, const Inputs& inputs, const StepCallback& onStep = nullptr);
};

}  // namespace pan2

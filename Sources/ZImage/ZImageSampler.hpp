#pragma once
// The Z-Image sampler: a shift-3 flow schedule and a second-order exponential multistep solver
// (Euler on the first step and on the step to sigma 0) with no guidance. Its result is already in
// the latent space of the Flux 1 autoencoder that decodes it.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zimage {

class ZImageTransformer;

class ZImageSampler {
 public:
  static constexpr int64_t steps = 8;
  static constexpr float shift = 3.0f;
  static constexpr float scaleFactor = 0.3611f;
  static constexpr float shiftFactor = 0.1159f;

  struct Step {
    int64_t index = 0;
    float sigma = 0;
    at::Tensor x;         // float32, before the step's update
    at::Tensor denoised;  // float32
  };
  using OnStep = std::function<void(const Step&)>;
  // The prediction for (x, sigma, context): the transformer by default; tests pass their own.
  using Model = std::function<at::Tensor(const at::Tensor& x, float sigma, const at::Tensor& context)>;

  explicit ZImageSampler(const ZImageTransformer& model);
  explicit ZImageSampler(Model model) : model_(std::move(model)) {}

  // steps + 1 values ending in 0, picked from 1000 shifted times at the stride 1000 / steps.
  static std::vector<float> sigmas(int64_t steps, float shift);

  // noise [C, H, W] (any leading axes kept) -> x / 0.3611 + 0.1159 of the sampled latent,
  // float32. A cancel stops before the next step; the result is still mapped.
  at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas, const at::Tensor& context,
                    const OnStep& onStep = {}) const;

 private:
  Model model_;
};

}  // namespace zimage

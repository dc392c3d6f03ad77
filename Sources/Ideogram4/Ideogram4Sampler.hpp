#pragma once
// First-order Euler sampling with classifier-free guidance over two transformers: the
// conditional one sees the prompt context, the unconditional one a zero context. The guidance
// scale drops from 7 to 3 near the end.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Ideogram4/Ideogram4Transformer.hpp"

namespace ideogram4 {

class Ideogram4Sampler {
 public:
  static constexpr float cfgScale = 7.0f;
  static constexpr float overrideCfg = 3.0f;
  static constexpr double overrideBelow = 0.30000000000000004;

  struct Step {
    int64_t index = 0;
    float sigma = 0;
    float cfg = 0;
    at::Tensor x;         // before this step's update
    at::Tensor denoised;  // the guided estimate
  };
  using StepCallback = std::function<void(const Step&)>;

  Ideogram4Sampler(const Ideogram4Transformer& cond, const Ideogram4Transformer& uncond)
      : cond_(cond), uncond_(uncond) {}

  // The guidance scale at sigma: 3 at or below 0.30000000000000004, else 7.
  static float cfg(float sigma);

  // noise of one image -> its latent, float32; a cancel stops before the next step.
  at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                    const at::Tensor& context, const StepCallback& onStep = nullptr) const;

 private:
  const Ideogram4Transformer& cond_;
  const Ideogram4Transformer& uncond_;
};

}  // namespace ideogram4

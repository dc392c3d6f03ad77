#pragma once
// The MOSS Image sampler: classifier-free guidance against the negative prompt, whose pass skips
// block 22 at high sigmas (skip-layer guidance), with Euler steps or a three-stage ER-SDE solver
// that adds fresh noise per step.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "MOSSImage/MOSSMode.hpp"
#include "MOSSImage/MOSSTransformer.hpp"

namespace mossimage {

class MOSSSampler {
 public:
  static constexpr int64_t slgLayer = 22;
  // The closed sigma range, compared in double, in which the negative pass skips slgLayer.
  static constexpr double slgLower = 0.8333333333333334;
  static constexpr double slgUpper = 1.0;
  static bool inSLGWindow(double sigma) { return slgLower <= sigma && sigma <= slgUpper; }

  struct Step {
    int64_t index = 0;
    float sigma = 0;
    bool skipped = false;
    at::Tensor x;         // the latent at the start of the step
    at::Tensor denoised;  // the guided estimate
  };
  // The sigmas ER-SDE evaluates at (a leading 1 becomes 0.99998) and their odds s / (1 - s).
  struct ERSDECoefficients {
    std::vector<float> sigmas, lambdas;
    explicit ERSDECoefficients(std::vector<float> sigmas);
  };

  using StepNoise = std::function<at::Tensor(int64_t step)>;
  using OnStep = std::function<void(const Step&)>;
  // (x, step index, sigma) -> (denoised, whether the block was skipped).
  using Denoiser = std::function<std::pair<at::Tensor, bool>(const at::Tensor& x, int64_t index, float sigma)>;

  explicit MOSSSampler(const MOSSTransformer& model) : model_(model) {}

  // noise [C, h, w] -> the final latent, float32. A cancel returns the current latent.
  at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas, const at::Tensor& positive,
                    const at::Tensor& negative, const MOSSMode& mode, const StepNoise& stepNoise,
                    const OnStep& onStep = {}) const;
  // The guided estimate at (x, sigma), evaluated, and whether the negative pass skipped.
  std::pair<at::Tensor, bool> denoise(const at::Tensor& x, float sigma, const at::Tensor& positive,
                                      const at::Tensor& negative, float cfg) const;
  // The two sampling loops over a caller's denoiser.
  static at::Tensor loop(const at::Tensor& noise, const std::vector<float>& sigmas, const MOSSMode& mode,
                         const StepNoise& stepNoise, const OnStep& onStep, const Denoiser& denoise);

 private:
  const MOSSTransformer& model_;
};

}  // namespace mossimage

#pragma once
// Qwen-Image sampling: the two modes' sigma schedules, the flow-matching Euler loop over the
// transformer against one prefix, and the map between the VAE's latent space and the
// normalised space the transformer works in.
#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QwenImage/QwenImageTransformer.hpp"
#include "VelmoraCore/FlowEuler.hpp"

namespace qwenimage {

class QwenImageSampler {
 public:
  enum class Mode { turbo, base };

  // x is the latent before the step (normalised, float32); denoised the step's clean estimate.
  using Step = core::FlowEuler::Step;
  using OnStep = core::FlowEuler::OnStep;

  static const std::vector<float> turboSigmas;
  static constexpr int64_t baseSteps = 25;
  static constexpr float shift = 0.69f;
  static const std::array<float, 64> latentsMean;
  static const std::array<float, 64> latentsStd;

  explicit QwenImageSampler(const QwenImageTransformer& model) : model_(model) {}

  // Exactly "turbo" or "base".
  static std::optional<Mode> mode(const std::string& word);
  static const char* modeName(Mode mode);
  static std::vector<float> sigmas(Mode mode);
  static std::vector<float> simpleSigmas(int64_t steps, float shift);
  // (x - mean) / std per channel of [64, h, w]; latentOut is its inverse.
  static at::Tensor latentIn(const at::Tensor& x);
  static at::Tensor latentOut(const at::Tensor& x);

  // noise [64, H, W] -> the final latent in the VAE's space, float32. A cancel stops before the
  // next step and returns the latent reached; an empty sigma list throws std::invalid_argument.
  at::Tensor sample(const at::Tensor& noise, const std::vector<float>& sigmas,
                    const QwenImageTransformer::Prefix& prefix, const OnStep& onStep = {}) const;

 private:
  const QwenImageTransformer& model_;
};

}  // namespace qwenimage

#pragma once
// Steps the joint video and audio latents of an H3 render along a sigma list with the
// transformer as a flow-matching velocity model. The sampler walks the video's sigma grid; every
// model call moves the audio to its own stream's noise level and its answer back, so both
// streams denoise on one list. Whole-clip here, overlapping temporal windows in
// H3SamplerWindows.cpp.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "H3/H3DenoiserModel.hpp"

namespace h3 {

class H3Sampler {
 public:
  using Pair = std::pair<at::Tensor, at::Tensor>;
  using LcmNoise = std::function<Pair(int)>;
  using Teacher = std::function<std::optional<Pair>(int)>;
  using OnModel = std::function<void(int, float, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                     const at::Tensor&)>;
  using OnStep = std::function<void(int, const at::Tensor&, const at::Tensor&)>;
  using OnRefineStep = std::function<void(int, const at::Tensor&)>;
  using OnWindow = std::function<void(int, int, int, std::optional<float>)>;

  struct Span {
    int64_t start = 0, count = 0;
    bool operator==(const Span&) const = default;
  };
  struct SampleWindow {
    int64_t start = 0, count = 0, audioStart = 0, audioCount = 0, anchorT = 0, anchorAudio = 0;
    H3Layout layout;
    std::optional<H3VSARoute> route;
  };
  struct RefineWindow {
    int64_t start = 0, count = 0, audioStart = 0, audioCount = 0;
    H3Layout layout;
    std::optional<H3VSARoute> route;
  };
  struct Cuts {
    std::vector<double> video, audio;
  };
  struct Ramps {
    double video = 0, audio = 0;
  };
  using WindowsAt = std::function<std::vector<SampleWindow>(int)>;

  H3Sampler(float shiftVideo, float shiftAudio) : shiftVideo(shiftVideo), shiftAudio(shiftAudio) {}
  float shiftVideo, shiftAudio;
  float audioScale() const { return shiftVideo / shiftAudio; }

  // Euler steps (or LCM steps re-injecting `lcmNoise`) from noise; returns (video, audio / r).
  Pair sample(H3DenoiserModel& model, const at::Tensor& noiseVideo, const at::Tensor& noiseAudio,
              const std::vector<float>& sigmas, const H3Transformer::Conditioning& conditioning,
              const H3Layout& layout, const LcmNoise& lcmNoise = {}, const Teacher& teacher = {},
              const OnModel& onModel = {}, const OnStep& onStep = {}) const;
  // Re-denoises an upscaled clean video latent while the clean audio is held.
  at::Tensor refine(H3DenoiserModel& model, const at::Tensor& upscaled, const at::Tensor& audio,
                    const at::Tensor& noiseVideo, const std::vector<float>& sigmas,
                    const H3Transformer::Conditioning& conditioning, const H3Layout& layout,
                    const OnRefineStep& onStep = {}) const;

  // One model call at sigma: the video velocity and the audio velocity on the video's scale.
  Pair modelCall(H3DenoiserModel& model, const at::Tensor& video, const at::Tensor& audio, float sigma,
                 const H3Transformer::Conditioning& conditioning, const H3Layout& layout, bool held) const;

  // ---- windows ----------------------------------------------------------------------------------
  static Cuts windowCuts(const std::vector<Span>& windows, double ramp, const std::vector<double>& snap);
  // Per window one weight per frame; the windows covering a frame sum to 1 there.
  static std::vector<std::vector<float>> blendWeights(const std::vector<Span>& windows, int64_t total,
                                                      const std::optional<std::vector<double>>& cuts, double ramp);
  static std::vector<int64_t> refineWindowSpans(int64_t latentT, int64_t count, int64_t stride);

  Pair sampleWindowed(H3DenoiserModel& model, const at::Tensor& noiseVideo, const at::Tensor& noiseAudio,
                      const std::vector<float>& sigmas, const H3Transformer::Conditioning& conditioning,
                      const std::vector<SampleWindow>& windows, const WindowsAt& windowsAt = {},
                      const std::optional<Ramps>& ramp = std::nullopt, const std::vector<double>& snap = {},
                      const OnWindow& onWindow = {}, const OnStep& onStep = {}) const;
  at::Tensor refineWindowed(H3DenoiserModel& model, const at::Tensor& upscaled, const at::Tensor& audio,
                            const at::Tensor& noiseVideo, const std::vector<float>& sigmas,
                            const H3Transformer::Conditioning& conditioning, const std::vector<RefineWindow>& windows,
                            const std::optional<double>& ramp = std::nullopt, const std::vector<double>& snap = {},
                            const OnWindow& onWindow = {}, const OnRefineStep& onStep = {}) const;

 private:
  // The audio stream's sigma for the model sigma m.
  float audioSigma(float m) const;
  // σ0·noise + (1 − σ0)·upscaled, float32.
  static at::Tensor refineStart(const at::Tensor& noiseVideo, const at::Tensor& upscaled, float s0);
  // Held audio (clean × r) as the model-call step takes it at sigma: the step's own mapping
  // then hands the transformer the clean audio itself.
  at::Tensor heldInput(const at::Tensor& held, float sigma) const;
};

}  // namespace h3

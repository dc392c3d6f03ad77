#pragma once
// What the H3 transformer needs to make still images: the size rules of reference and canvas
// images, an area-average resize, the sigma lists of image sampling, the P-H3 constants and
// prompt form, and the two image samplers (H3ImageSamplers.cpp).
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "H3/H3DenoiserModel.hpp"

namespace h3 {

struct H3Image {
  static constexpr int64_t canvasMultiple = 32;
  static constexpr int64_t pH3Size = 2912;
  static constexpr int64_t pH3VisionPixels = 1000000;
  static const std::vector<float>& pH3Sigmas();

  struct Size {
    int64_t w = 0, h = 0;
    bool operator==(const Size&) const = default;
  };

  // Sides scaled so the short edge lands in [low, high], multiples of 32, at least 32.
  static Size sizeShortEdge(int64_t width, int64_t height, int64_t low, int64_t high);
  // Shrunk (never enlarged) to at most `pixels`, multiples of 32, at least 32.
  static Size sizeWithinArea(int64_t width, int64_t height, int64_t pixels);
  // Scaled to megapixels·2^20 pixels, multiples of `steps`, no lower bound.
  static Size sizeTotalPixels(int64_t width, int64_t height, double megapixels, int64_t steps);
  // Box filter with overlapping boxes over [height, width, channels]; float32 out, the image
  // itself when the size is unchanged.
  static at::Tensor resizedArea(const at::Tensor& image, int64_t width, int64_t height);
  // `steps` picks of a 1000-entry table interpolated from the grid (read high to low), then 0.
  static std::vector<float> simpleSigmas(const std::vector<double>& grid, int steps);
  static std::string pH3Prompt(const std::string& prompt, bool hasImages);

  // ---- samplers --------------------------------------------------------------------------------
  using LatentTeacher = std::function<std::optional<at::Tensor>(int)>;
  using PairTeacher = std::function<std::optional<std::pair<at::Tensor, at::Tensor>>(int)>;
  using EulerOnModel = std::function<void(int, float, const at::Tensor&, const at::Tensor&)>;
  using StreamsOnModel = std::function<void(int, float, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                            const at::Tensor&)>;
  using OnStep = std::function<void(int)>;
  using StepNoise = std::function<std::pair<at::Tensor, at::Tensor>(int)>;

  // Flow-matching Euler over the video stream alone; stops early (no error) on a cancel.
  static at::Tensor sampleEuler(H3DenoiserModel& model, const at::Tensor& noise, const std::vector<float>& sigmas,
                                const H3Transformer::Conditioning& conditioning, const H3Layout& layout,
                                const LatentTeacher& teacher = {}, const EulerOnModel& onModel = {},
                                const OnStep& onStep = {});
  // The ER-SDE multistep scheme (up to three stages) over video and audio.
  static std::pair<at::Tensor, at::Tensor> sampleERSDE(H3DenoiserModel& model, const at::Tensor& noiseVideo,
                                                       const at::Tensor& noiseAudio, const std::vector<float>& sigmas,
                                                       const H3Transformer::Conditioning& conditioning,
                                                       const H3Layout& layout, const StepNoise& stepNoise,
                                                       const PairTeacher& teacher = {},
                                                       const StreamsOnModel& onModel = {}, const OnStep& onStep = {});
};

}  // namespace h3

#pragma once
// What the H3 samplers need of the transformer: its two-stream forward and the few per-render
// fields they read and write. `H3TransformerModel` is the transformer itself; tests put
// closed-form velocity models behind the same interface.
#include <ATen/ATen.h>

#include <optional>
#include <utility>
#include <vector>

#include "H3/H3Layout.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VSARoute.hpp"

namespace h3 {

class H3DenoiserModel {
 public:
  virtual ~H3DenoiserModel() = default;
  // Velocities of video and (when given and the model has an audio head) audio.
  virtual std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(
      const at::Tensor& video, const std::optional<at::Tensor>& audio, float sigma,
      const H3Transformer::Conditioning& conditioning, const H3Layout& layout, float shiftVideo,
      float shiftAudio, bool audioHeld) = 0;
  virtual bool hasAudio() const = 0;
  virtual void setRunningSigmas(const std::vector<float>& sigmas) = 0;
  virtual float firstBlockCache() const = 0;
  // A time route with a forward budget is installed.
  virtual bool hasRoutingBudget() const = 0;
  // Installs a window's route; the model rebuilds its route caches on the next forward.
  virtual void setTimeRoute(std::optional<H3VSARoute> route) = 0;
};

class H3TransformerModel final : public H3DenoiserModel {
 public:
  explicit H3TransformerModel(H3Transformer& model) : model_(model) {}
  std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(
      const at::Tensor& video, const std::optional<at::Tensor>& audio, float sigma,
      const H3Transformer::Conditioning& conditioning, const H3Layout& layout, float shiftVideo,
      float shiftAudio, bool audioHeld) override {
    return model_.forwardStreams(video, audio, sigma, conditioning, layout, shiftVideo, shiftAudio, audioHeld);
  }
  bool hasAudio() const override { return model_.hasAudio(); }
  void setRunningSigmas(const std::vector<float>& sigmas) override { model_.runningSigmas = sigmas; }
  float firstBlockCache() const override { return model_.firstBlockCache; }
  bool hasRoutingBudget() const override {
    return model_.timeRoute().has_value() && model_.timeRouteForwards.has_value();
  }
  void setTimeRoute(std::optional<H3VSARoute> route) override { model_.setTimeRoute(std::move(route)); }

 private:
  H3Transformer& model_;
};

}  // namespace h3

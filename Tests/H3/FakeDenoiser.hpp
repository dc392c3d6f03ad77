#pragma once
// A closed-form velocity model behind the samplers' model interface: it knows the clean
// latents (x0, y0) and answers the exact flow-matching velocity (x − x0) / σ for the state it
// is given, so Euler steps land on x0, and it records every call.
#include <optional>
#include <vector>

#include "H3/H3DenoiserModel.hpp"

namespace h3test {

struct FakeDenoiser : h3::H3DenoiserModel {
  struct Call {
    float sigma;
    at::Tensor video;
    std::optional<at::Tensor> audio;
    bool held;
    int64_t layoutSeq;
  };
  at::Tensor x0, y0;
  bool audioHead = true;
  // Replaces the audio answer when set.
  std::optional<at::Tensor> fixedAudio;
  std::vector<Call> calls;
  std::optional<std::vector<float>> running;
  std::vector<std::optional<h3::H3VSARoute>> routes;
  // The clip frames (video, audio) that each call in turn presents, cycling, for clean latents
  // that vary in time; when empty, a call's frames are the clean latents' leading ones.
  std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> framesPerCall;

  FakeDenoiser(at::Tensor x0, at::Tensor y0) : x0(std::move(x0)), y0(std::move(y0)) {}

  std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(const at::Tensor& video,
                                                                  const std::optional<at::Tensor>& audio, float sigma,
                                                                  const h3::H3Transformer::Conditioning&,
                                                                  const h3::H3Layout& layout, float, float,
                                                                  bool held) override {
    calls.push_back({sigma, video.clone(), audio ? std::optional(audio->clone()) : std::nullopt, held, layout.seqLen});
    const auto* frames = framesPerCall.empty() ? nullptr : &framesPerCall[(calls.size() - 1) % framesPerCall.size()];
    const auto velocity = [&](const at::Tensor& x, const at::Tensor& clean, const std::vector<int64_t>* clipFrames) {
      const int64_t axis = x.dim() == 5 ? 2 : 3;
      const at::Tensor matching =
          clipFrames ? clean.index_select(axis, at::tensor(*clipFrames, at::kLong)) : clean.slice(axis, 0, x.size(axis));
      return (x - matching) / sigma;
    };
    at::Tensor v = velocity(video, x0, frames ? &frames->first : nullptr);
    std::optional<at::Tensor> u;
    if (audio && audioHead) u = fixedAudio ? *fixedAudio : velocity(*audio, y0, frames ? &frames->second : nullptr);
    return {v, u};
  }
  bool hasAudio() const override { return audioHead; }
  void setRunningSigmas(const std::vector<float>& s) override { running = s; }
  float firstBlockCache() const override { return 0; }
  bool hasRoutingBudget() const override { return false; }
  void setTimeRoute(std::optional<h3::H3VSARoute> route) override { routes.push_back(std::move(route)); }
};

}  // namespace h3test

/*
 * Integrates the video and audio latents from noise towards clean along one sigma list. The audio
 * state is kept as a mix of noise and r times the clean audio, with r = audioScale(), so that one
 * step formula serves both streams. modelCall() converts that state to the audio's own noise level
 * and converts the velocity back, and sample() divides r out at the end. refine() steps the video
 * alone and feeds the model a fixed clean audio through heldInput().
 */
#include "H3/H3Sampler.hpp"

#include <stdexcept>

#include "H3/H3PrecisionCheck.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

float modelTime(float sigma) { return (sigma * 1000.0f) / 1000.0f; }
// Keeps the ratio of audio sigma to model sigma finite, which at 0 would be 0 / 0.
float floorTime(float t) { return t <= 1e-6f ? 1e-6f : t; }

// Goes through the clean estimate x - v * sigma, which algebraically reduces to x + v * (next -
// sigma). sigma must not be 0; a list may end in 0 because its last entry is only used as next.
at::Tensor eulerStep(const at::Tensor& x, const at::Tensor& v, float sigma, float next) {
  return x + ((x - (x - v * sigma)) / sigma) * (next - sigma);
}

}  // namespace

float H3Sampler::audioSigma(float m) const {
  const float sv = shiftVideo, sa = shiftAudio;
  // Undoes the video shift to get the unshifted sigma, then applies the audio shift. With shifts 4
  // and 2, m = 0.8 gives raw = 0.8 / 1.6 = 0.5 and an audio sigma of 1 / 1.5, about 0.667.
  const float raw = m / (sv + m * (1 - sv));
  return sa * raw / ((sa - 1) * raw + 1);
}

at::Tensor H3Sampler::refineStart(const at::Tensor& noiseVideo, const at::Tensor& upscaled, float s0) {
  return s0 * noiseVideo.to(at::kFloat) + (1 - s0) * upscaled.to(at::kFloat);
}

at::Tensor H3Sampler::heldInput(const at::Tensor& held, float sigma) const {
  const float m = floorTime(sigma);
  // Cancels the factor that modelCall() applies to its audio, so the two must change together.
  // With equal shifts the factor is 1 and modelCall() passes the audio through unchanged.
  return held * ((m / audioSigma(m)) / audioScale());
}

H3Sampler::Pair H3Sampler::modelCall(H3DenoiserModel& model, const at::Tensor& video, const at::Tensor& audio,
                                     float sigma, const H3Transformer::Conditioning& conditioning,
                                     const H3Layout& layout, bool held) const {
  const float t = modelTime(sigma);
  const float r = audioScale();
  const auto call = [&](const at::Tensor& a) {
    auto [v, u] = model.forwardStreams(video, a, t, conditioning, layout, shiftVideo, shiftAudio, held);
    if (!u) throw std::logic_error("H3 sampler: the transformer has no audio output");
    return Pair{v, *u};
  };
  if (r == 1) return call(audio);
  const float m = floorTime(t);
  const float sa = audioSigma(m);
  const at::Tensor ak = audio * (sa / m);
  auto [v, u] = call(ak);
  // Chosen so that audio - m * result equals r * (ak - sa * u), that is r times the clean audio
  // the model predicts. Callers can therefore treat the result as an ordinary velocity at the
  // video's sigma.
  return {v, (1 - r) * ak + ((r - 1) * sa + 1) * u.to(at::kFloat)};
}

H3Sampler::Pair H3Sampler::sample(H3DenoiserModel& model, const at::Tensor& noiseVideo, const at::Tensor& noiseAudio,
                                  const std::vector<float>& sigmas, const H3Transformer::Conditioning& conditioning,
                                  const H3Layout& layout, const LcmNoise& lcmNoise, const Teacher& teacher,
                                  const OnModel& onModel, const OnStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("H3 sampler: empty sigma list");
  if (!model.hasAudio()) throw std::logic_error("H3 sampler: the transformer has no audio output");
  at::Tensor xv = noiseVideo.to(at::kFloat), xa = noiseAudio.to(at::kFloat);
  // A list starting below 1 scales the noise down to its first sigma; no clean signal is mixed in.
  if (sigmas[0] < 1) {
    xv = xv * sigmas[0];
    xa = xa * sigmas[0];
  }
  // Must precede the first model call, as the model is given the whole list and not just the
  // current sigma.
  model.setRunningSigmas(sigmas);
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    // A teacher's pair replaces the state before the model sees it, so its audio has to be on the
    // r-scaled form used here.
    if (teacher)
      if (auto t = teacher(step)) {
        xv = t->first.to(at::kFloat);
        xa = t->second.to(at::kFloat);
      }
    auto [vOut, uOut] = H3PrecisionCheck::forward(sigma, model.firstBlockCache(), "base", model.hasRoutingBudget(),
                                                  {xv, xa}, [&] {
                                                    return modelCall(model, xv, xa, sigma, conditioning, layout, false);
                                                  });
    const at::Tensor v = vOut.to(at::kFloat), u = uOut.to(at::kFloat);
    if (onModel) onModel(step, sigma, xv, xa, v, u);
    if (lcmNoise) {
      // An LCM step jumps to the clean estimate and mixes in fresh noise at the next sigma. At
      // next = 0 the estimate itself is the result and no noise is requested.
      const at::Tensor dv = xv - v * sigma, da = xa - u * sigma;
      if (next > 0) {
        auto [nv, na] = lcmNoise(step);
        xv = next * nv.to(at::kFloat) + (1 - next) * dv;
        xa = next * na.to(at::kFloat) + (1 - next) * da;
      } else {
        xv = dv;
        xa = da;
      }
    } else {
      xv = eulerStep(xv, v, sigma, next);
      xa = eulerStep(xa, u, sigma, next);
    }
    core::eval({xv, xa});
    if (onStep) onStep(step, xv, xa);
  }
  // A list with a single sigma runs no step and returns the starting noise, its audio still
  // divided by r.
  return {xv, xa / audioScale()};
}

at::Tensor H3Sampler::refine(H3DenoiserModel& model, const at::Tensor& upscaled, const at::Tensor& audio,
                             const at::Tensor& noiseVideo, const std::vector<float>& sigmas,
                             const H3Transformer::Conditioning& conditioning, const H3Layout& layout,
                             const OnRefineStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("H3 refine: empty sigma list");
  if (!model.hasAudio()) throw std::logic_error("H3 refine: the transformer has no audio output");
  at::Tensor x = refineStart(noiseVideo, upscaled, sigmas[0]);
  // Held audio takes the same r-scaled form as the audio state in sample(), which heldInput()
  // expects.
  const at::Tensor held = audio.to(at::kFloat) * audioScale();
  model.setRunningSigmas(sigmas);
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    const at::Tensor a = heldInput(held, sigma);
    auto out = H3PrecisionCheck::forward(sigma, model.firstBlockCache(), "refine", model.hasRoutingBudget(), {x, a},
                                         [&] { return modelCall(model, x, a, sigma, conditioning, layout, true); });
    x = eulerStep(x, out.first.to(at::kFloat), sigma, next);
    core::eval(x);
    if (onStep) onStep(step, x);
  }
  return x;
}

}  // namespace h3

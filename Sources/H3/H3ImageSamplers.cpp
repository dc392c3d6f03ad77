/*
 * Steps latents down a sigma list by calling the denoiser once per step: one sampler takes plain
 * Euler steps over video, the other takes multistep, noise-adding steps over video and audio
 * together. Both install the sigma schedule on the model before the first forward call, let a
 * teacher replace the state before a step, and report the model's raw output before updating. A
 * cancel is checked between steps and returns the latents reached so far.
 */
#include <cmath>
#include <stdexcept>

#include "H3/H3Image.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

// Not an identity in float32: the two roundings can move the last bit of the time the model sees.
float modelTime(float sigma) { return (sigma * 1000.0f) / 1000.0f; }

float noiseScale(float lambda) { return lambda * (std::exp(std::pow(lambda, 0.3f)) + 10.0f); }

// Equals sigma / (1 - sigma), so 0.8 gives about 4 and 0.5 gives 1. A sigma of 1 would divide by
// zero.
float lambdaOf(float sigma) { return std::exp(std::log(sigma / (1.0f - sigma))); }

// Σ_j f(p_j) / g(p_j) over the 200 points p_j = λt + h·j, in float32 and in order.
float pointSum(float lt, float h, float ls, bool weighted) {
  float sum = 0;
  for (int j = 0; j < 200; ++j) {
    const float p = lt + h * static_cast<float>(j);
    sum += (weighted ? p - ls : 1.0f) / noiseScale(p);
  }
  return sum;
}

}  // namespace

at::Tensor H3Image::sampleEuler(H3DenoiserModel& model, const at::Tensor& noise, const std::vector<float>& sigmas,
                                const H3Transformer::Conditioning& conditioning, const H3Layout& layout,
                                const LatentTeacher& teacher, const EulerOnModel& onModel, const OnStep& onStep) {
  if (sigmas.empty()) throw std::invalid_argument("sampleEuler: empty sigma list");
  at::Tensor x = noise.to(at::kFloat);
  model.setRunningSigmas(sigmas);
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    if (core::Cancellation::isCancelled()) return x;
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    if (teacher)
      if (auto t = teacher(step)) x = t->to(at::kFloat);
    if (model.hasAudio()) throw std::logic_error("sampleEuler needs a tower without an audio head");
    if (layout.audioT != 0) throw std::logic_error("sampleEuler needs a layout without audio frames");
    const at::Tensor v =
        model.forwardStreams(x, std::nullopt, modelTime(sigma), conditioning, layout, 1, 1, false).first.to(at::kFloat);
    if (onModel) onModel(step, sigma, x, v);
    // The inner expression is v algebraically, but its float32 roundings differ from using v
    // directly. Going from 0.8 to 0.6 therefore moves x by about -0.2 v. The division means that
    // every sigma except the last must be nonzero.
    x = x + ((x - (x - v * sigma)) / sigma) * (next - sigma);
    core::eval(x);
    if (onStep) onStep(step);
  }
  return x;
}

std::pair<at::Tensor, at::Tensor> H3Image::sampleERSDE(H3DenoiserModel& model, const at::Tensor& noiseVideo,
                                                       const at::Tensor& noiseAudio, const std::vector<float>& list,
                                                       const H3Transformer::Conditioning& conditioning,
                                                       const H3Layout& layout, const StepNoise& stepNoise,
                                                       const PairTeacher& teacher, const StreamsOnModel& onModel,
                                                       const OnStep& onStep) {
  if (list.empty()) throw std::invalid_argument("sampleERSDE: empty sigma list");
  if (!stepNoise) throw std::invalid_argument("sampleERSDE needs a step-noise source");
  std::vector<float> sigmas = list;
  // Keeps lambdaOf finite for a list starting at 1. The lowered value is also what the model gets
  // as its running schedule.
  if (sigmas.size() >= 2 && sigmas[0] >= 1) sigmas[0] = 0.9999f;
  std::vector<float> lambda;
  for (float s : sigmas) lambda.push_back(s == 0 ? 0.0f : lambdaOf(s));
  model.setRunningSigmas(sigmas);
  at::Tensor xv = noiseVideo.to(at::kFloat), xa = noiseAudio.to(at::kFloat);
  // History of the multistep terms: the previous denoised pair, and the previous first difference
  // of such pairs.
  std::optional<std::pair<at::Tensor, at::Tensor>> dPrev, d1Prev;
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    if (core::Cancellation::isCancelled()) break;
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    if (teacher)
      if (auto t = teacher(step)) {
        xv = t->first.to(at::kFloat);
        xa = t->second.to(at::kFloat);
      }
    if (!model.hasAudio()) throw std::logic_error("sampleERSDE needs a tower with an audio head");
    auto [vOut, uOut] = model.forwardStreams(xv, xa, modelTime(sigma), conditioning, layout, 1, 1, false);
    if (!uOut) throw std::logic_error("sampleERSDE: the model returned no audio output");
    const at::Tensor v = vOut.to(at::kFloat), u = uOut->to(at::kFloat);
    if (onModel) onModel(step, sigma, xv, xa, v, u);
    // The denoised estimates of both streams, which every stage below builds on.
    std::pair<at::Tensor, at::Tensor> d{xv - v * sigma, xa - u * sigma};
    // A step to zero lands on the denoised estimate itself and draws no noise; the formulas below
    // would divide by a zero lambda.
    if (next == 0) {
      xv = d.first;
      xa = d.second;
    } else {
      const float ls = lambda[i], lt = lambda[i + 1];
      // As lambda is sigma / (1 - sigma), these are 1 - sigma and 1 - next: 0.8 to 0.5 gives about
      // 0.2 and 0.5.
      const float as = sigma / ls, at_ = next / lt;
      const float rho = noiseScale(lt) / noiseScale(ls);
      const float keep = (at_ / as) * rho, toward = at_ * (1 - rho);
      xv = keep * xv + toward * d.first;
      xa = keep * xa + toward * d.second;
      // The second stage needs one earlier step, so step 0 uses the first-order update alone.
      if (i >= 1 && dPrev) {
        const float delta = lt - ls;
        // The negative divisor makes the points walk from lt back towards ls. For lambda 4 to 1,
        // delta is -3 and h is 0.015, so the points run from 1 to 3.985 and stop one short of ls.
        const float h = delta / -200.0f;
        const float s1 = h * pointSum(lt, h, ls, false);
        const float gap1 = ls - lambda[i - 1];
        std::pair<at::Tensor, at::Tensor> d1{(d.first - dPrev->first) / gap1, (d.second - dPrev->second) / gap1};
        const float c1 = at_ * (delta + s1 * noiseScale(lt));
        xv = xv + c1 * d1.first;
        xa = xa + c1 * d1.second;
        if (i >= 2 && d1Prev) {
          const float s2 = h * pointSum(lt, h, ls, true);
          // Half the lambda distance over two steps is the spacing between the midpoints of the
          // two differences.
          const float gap2 = (ls - lambda[i - 2]) * 0.5f;
          const float c2 = at_ * (delta * delta * 0.5f + s2 * noiseScale(lt));
          xv = xv + c2 * ((d1.first - d1Prev->first) / gap2);
          xa = xa + c2 * ((d1.second - d1Prev->second) / gap2);
        }
        d1Prev = d1;
      }
      auto [nv, na] = stepNoise(step);
      float amp = std::sqrt(lt * lt - rho * (ls * ls * rho));
      // Rounding can push the difference under the root slightly below zero; the NaN that results
      // would spread through both latents, so the step adds no noise instead.
      if (std::isnan(amp)) amp = 0;
      xv = xv + (at_ * amp) * nv.to(at::kFloat);
      xa = xa + (at_ * amp) * na.to(at::kFloat);
    }
    std::vector<at::Tensor> state{xv, xa};
    if (d1Prev) {
      state.push_back(d1Prev->first);
      state.push_back(d1Prev->second);
    }
    core::eval(state);
    if (onStep) onStep(step);
    // Set only after the update, which still needed the estimate of the step before.
    dPrev = d;
  }
  return {xv, xa};
}

}  // namespace h3

/*
 * Denoises a long clip in overlapping windows that act as one sampler. At each step every window
 * runs the model on its slice of the shared latents, the clean estimates are summed with blend
 * weights, and a single Euler step moves the whole clip. Since the latents advance only after the
 * last window, all windows of a step read the same state. windowCuts() places the hand-overs and
 * blendWeights() turns them, or the plain overlaps, into weights that sum to 1 on covered frames.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "H3/H3Sampler.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

// e is the signed distance from the cut into the window's own side. The ramp is centred on the
// cut: with ramp 4, e = 1 gives 0.75 and e = -1 gives 0.25, so two neighbours add up to 1. With
// ramp 0 the weight is a hard step that is 0 at e = 0.
double fade(double e, double ramp) {
  if (ramp > 0) return std::clamp(e / ramp + 0.5, 0.0, 1.0);
  return e > 0 ? 1 : 0;
}

// Weights of one window shaped to broadcast over its frames: axis 2 of 5 (video) or 3 of 4.
at::Tensor weightArray(const std::vector<float>& w, bool video) {
  const auto n = static_cast<int64_t>(w.size());
  // from_blob only borrows the vector's memory; the clone lets the tensor outlive it.
  at::Tensor t = at::from_blob(const_cast<float*>(w.data()), {n}, at::kFloat).clone();
  return video ? t.view({1, 1, n, 1, 1}) : t.view({1, 1, 1, n});
}

// The key is built from video starts and counts, such as "0+10,8+10", so steps whose windows stay
// in place reuse their weights.
std::string cacheKey(const std::vector<H3Sampler::SampleWindow>& windows) {
  std::string key;
  for (const auto& w : windows) key += (key.empty() ? "" : ",") + std::to_string(w.start) + "+" + std::to_string(w.count);
  return key;
}

// RMS difference of two neighbouring estimates on their shared frames, relative to their joint
// RMS, so 0 means they agree. Windows at 0 and 8 with 10 frames each compare frames 8 and 9 of the
// first with frames 0 and 1 of the second. Expects the current window to start no earlier than the
// previous one.
std::optional<float> discrepancy(const at::Tensor& previous, int64_t prevStart, const at::Tensor& current,
                                 int64_t start) {
  const int64_t prevEnd = prevStart + previous.size(2);
  if (start >= prevEnd) return std::nullopt;
  const int64_t n = std::min(prevEnd, start + current.size(2)) - start;
  const at::Tensor a = previous.slice(2, start - prevStart, start - prevStart + n);
  const at::Tensor b = current.slice(2, 0, n);
  const at::Tensor value = at::sqrt((a - b).pow(2).mean()) / at::sqrt((a * a + b * b).mean() / 2);
  return value.item<float>();
}

// Needed because a tensor slice clamps out-of-range bounds silently and would yield a shorter
// window.
void checkInside(int64_t start, int64_t count, int64_t total, const char* what) {
  if (start < 0 || count < 0 || start + count > total)
    throw std::invalid_argument(std::string("H3 windowed sampling: ") + what + " window " + std::to_string(start) +
                                "+" + std::to_string(count) + " leaves the clip of " + std::to_string(total));
}

}  // namespace

// Gives one cut per neighbouring pair, so a single window gives none. For windows 0+20 and 12+20
// with ramp 4 the overlap is 12 to 20, its middle is 16, and the cut may lie between 14 and 18.
// Without a snap point there, 16 rounds to 15.
H3Sampler::Cuts H3Sampler::windowCuts(const std::vector<Span>& windows, double ramp, const std::vector<double>& snap) {
  if (windows.empty()) throw std::invalid_argument("windowCuts: empty window list");
  Cuts cuts;
  const double half = ramp * 0.5;
  for (size_t i = 0; i + 1 < windows.size(); ++i) {
    const double end = static_cast<double>(windows[i].start + windows[i].count);
    const double next = static_cast<double>(windows[i + 1].start);
    const double mid = (next + end) * 0.5;
    std::optional<double> best;
    for (double f : snap)
      if (next + half <= f && f <= end - half && (!best || std::fabs(f - mid) < std::fabs(*best - mid))) best = f;
    double cut;
    if (best) {
      cut = *best;
    } else {
      cut = std::round(mid / 5) * 5;
      if (cut < next + half) cut = next + half;
      // Runs last, so when the overlap is shorter than the ramp this bound decides.
      if (cut > end - half) cut = end - half;
    }
    cuts.video.push_back(cut);
    // The same cut on the audio axis: video position 15 gives 3 * 17 * 40 / 24 = 85.
    cuts.audio.push_back(((cut / 5) * 17 * 40) / 24);
  }
  return cuts;
}

std::vector<std::vector<float>> H3Sampler::blendWeights(const std::vector<Span>& windows, int64_t total,
                                                        const std::optional<std::vector<double>>& cuts, double ramp) {
  if (cuts && cuts->size() + 1 < windows.size())
    throw std::invalid_argument("blendWeights: " + std::to_string(cuts->size()) + " cuts for " +
                                std::to_string(windows.size()) + " windows");
  std::vector<std::vector<float>> raw;
  for (size_t i = 0; i < windows.size(); ++i) {
    const int64_t a = windows[i].start, n = windows[i].count;
    const bool hasNext = i + 1 < windows.size();
    // Overlap with the previous window, and below with the next. It is zero or negative when the
    // windows do not overlap, and then no ramp is applied on that side.
    const float left = i > 0 ? static_cast<float>(windows[i - 1].start + windows[i - 1].count - a) : 0.0f;
    const float right = hasNext ? static_cast<float>(a + n - windows[i + 1].start) : 0.0f;
    std::vector<float> w(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (int64_t k = 0; k < n; ++k) {
      if (cuts) {
        // Measured at the frame centre. With the cut at 15 and ramp 4, frame 14 sits at 14.5 and
        // weighs 0.625 in the outgoing window and 0.375 in the incoming one.
        const double pos = static_cast<double>(a + k) + 0.5;
        double v = 1;
        if (i > 0) v = fade(pos - (*cuts)[i - 1], ramp);
        if (hasNext) v = std::min(v, fade((*cuts)[i] - pos, ramp));
        w[static_cast<size_t>(k)] = static_cast<float>(v);
      } else {
        const float kf = static_cast<float>(k);
        // Without cuts the ramp spans the whole overlap. For two shared frames the incoming window
        // weighs 0.25 then 0.75, the outgoing one 0.75 then 0.25.
        float v = left > 0 ? std::min((kf + 0.5f) / left, 1.0f) : 1.0f;
        if (hasNext && right >= 1) v = std::min(v, (static_cast<float>(n) - kf - 0.5f) / right);
        w[static_cast<size_t>(k)] = v;
      }
    }
    raw.push_back(std::move(w));
  }
  std::vector<float> sum(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
  std::vector<int> cover(sum.size(), 0);
  for (size_t i = 0; i < windows.size(); ++i)
    for (int64_t k = 0; k < windows[i].count; ++k) {
      const int64_t f = windows[i].start + k;
      // This bounds check also covers the loop below, which indexes by the same frames unchecked.
      if (f < 0 || f >= total) throw std::invalid_argument("blendWeights: a window leaves the clip");
      sum[static_cast<size_t>(f)] += raw[i][static_cast<size_t>(k)];
      cover[static_cast<size_t>(f)] += 1;
    }
  // A hard hand-over exactly on a frame centre weighs both windows 0 there: share it equally
  // rather than divide 0 by 0.
  for (size_t i = 0; i < windows.size(); ++i)
    for (int64_t k = 0; k < windows[i].count; ++k) {
      const auto f = static_cast<size_t>(windows[i].start + k);
      float& w = raw[i][static_cast<size_t>(k)];
      // Normalising matters where more than two windows meet, or where a ramp reaches beyond the
      // overlap: a frame covered by one window ends at weight 1 whatever its ramp gave.
      w = sum[f] == 0 ? 1.0f / static_cast<float>(cover[f]) : w / sum[f];
    }
  return raw;
}

std::vector<int64_t> H3Sampler::refineWindowSpans(int64_t latentT, int64_t count, int64_t stride) {
  if (count >= latentT) return {0};
  if (stride < 1) throw std::invalid_argument("refineWindowSpans: stride must be at least 1");
  std::vector<int64_t> starts;
  // The strict comparison leaves the final start to the line below, so it is not listed twice.
  // Length 20, count 8 and stride 5 give 0, 5, 10 and then 12, flush with the end. A stride above
  // count would leave frames uncovered.
  for (int64_t d = 0; d + count < latentT; d += stride) starts.push_back(d);
  starts.push_back(latentT - count);
  return starts;
}

H3Sampler::Pair H3Sampler::sampleWindowed(H3DenoiserModel& model, const at::Tensor& noiseVideo,
                                          const at::Tensor& noiseAudio, const std::vector<float>& sigmas,
                                          const H3Transformer::Conditioning& conditioning,
                                          const std::vector<SampleWindow>& windows, const WindowsAt& windowsAt,
                                          const std::optional<Ramps>& ramp, const std::vector<double>& snap,
                                          const OnWindow& onWindow, const OnStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("H3 windowed sampling: empty sigma list");
  at::Tensor xv = noiseVideo.to(at::kFloat), xa = noiseAudio.to(at::kFloat);
  const int64_t T = xv.size(2), Ta = xa.size(3);
  const auto spans = [](const std::vector<SampleWindow>& list, bool audio) {
    std::vector<Span> out;
    for (const auto& w : list) out.push_back(audio ? Span{w.audioStart, w.audioCount} : Span{w.start, w.count});
    return out;
  };
  std::optional<Cuts> cuts;
  // Cuts are made once from the base windows and kept for the whole run, so hand-overs stay put
  // even when windowsAt moves the windows. Without a ramp, snap is not used.
  if (ramp) cuts = windowCuts(spans(windows, false), ramp->video, snap);
  model.setRunningSigmas(sigmas);
  std::map<std::string, std::pair<std::vector<at::Tensor>, std::vector<at::Tensor>>> weightCache;
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    const std::vector<SampleWindow> list = windowsAt ? windowsAt(step) : windows;
    // Cuts pair with windows by index, so a step with another window count cannot use them.
    if (cuts && list.size() != windows.size())
      throw std::invalid_argument("H3 windowed sampling: step " + std::to_string(step) + " has " +
                                  std::to_string(list.size()) + " windows, the cuts were made for " +
                                  std::to_string(windows.size()));
    auto& weights = weightCache[cacheKey(list)];
    if (weights.first.empty()) {
      const auto wv = blendWeights(spans(list, false), T, cuts ? std::optional(cuts->video) : std::nullopt,
                                   ramp ? ramp->video : 0);
      const auto wa = blendWeights(spans(list, true), Ta, cuts ? std::optional(cuts->audio) : std::nullopt,
                                   ramp ? ramp->audio : 0);
      for (size_t k = 0; k < list.size(); ++k) {
        weights.first.push_back(weightArray(wv[k], true));
        weights.second.push_back(weightArray(wa[k], false));
      }
    }
    // Collects the weighted clean estimates. A frame outside all windows would keep an estimate of
    // 0, so the list has to cover the clip.
    at::Tensor accV = at::zeros_like(xv), accA = at::zeros_like(xa);
    std::optional<at::Tensor> prevD;
    int64_t prevStart = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      const SampleWindow& w = list[k];
      checkInside(w.start, w.count, T, "video");
      checkInside(w.audioStart, w.audioCount, Ta, "audio");
      at::Tensor video = xv.slice(2, w.start, w.start + w.count);
      at::Tensor audio = xa.slice(3, w.audioStart, w.audioStart + w.audioCount);
      // Anchored windows also see the first anchorT frames of the clip, with the matching audio,
      // put in front of their own. For an unanchored window anchorAudio must be 0 as well, because
      // the slice below drops that many audio positions regardless.
      if (w.anchorT >= 1) {
        video = at::cat({xv.slice(2, 0, w.anchorT), video}, 2);
        audio = at::cat({xa.slice(3, 0, w.anchorAudio), audio}, 3);
      }
      // The route is model state, so it is set again for each window before its call.
      model.setTimeRoute(w.route);
      auto [v, u] = modelCall(model, video, audio, sigma, conditioning, w.layout, false);
      // Takes the anchor frames off again: they give context but add nothing to the blend.
      const at::Tensor dv = (video - v.to(at::kFloat) * sigma).slice(2, w.anchorT);
      const at::Tensor da = (audio - u.to(at::kFloat) * sigma).slice(3, w.anchorAudio);
      // The slice is a view, so the in-place add writes into the accumulator itself.
      accV.slice(2, w.start, w.start + w.count).add_(dv * weights.first[k]);
      accA.slice(3, w.audioStart, w.audioStart + w.audioCount).add_(da * weights.second[k]);
      core::eval({accV, accA, dv});
      const std::optional<float> disc = prevD ? discrepancy(*prevD, prevStart, dv, w.start) : std::nullopt;
      if (onWindow) onWindow(step, static_cast<int>(k), static_cast<int>(list.size()), disc);
      prevD = dv;
      prevStart = w.start;
    }
    // An Euler step towards the blended estimate, (x - estimate) / sigma being the velocity. At
    // next = 0 it lands on the estimate.
    xv = xv + ((xv - accV) / sigma) * (next - sigma);
    xa = xa + ((xa - accA) / sigma) * (next - sigma);
    core::eval({xv, xa});
    if (onStep) onStep(step, xv, xa);
  }
  return {xv, xa / audioScale()};
}

// Windowed counterpart of refine(). The windows are the same at each step, so the weights are
// built once, and only for the video, since the audio is held and never blended.
at::Tensor H3Sampler::refineWindowed(H3DenoiserModel& model, const at::Tensor& upscaled, const at::Tensor& audio,
                                     const at::Tensor& noiseVideo, const std::vector<float>& sigmas,
                                     const H3Transformer::Conditioning& conditioning,
                                     const std::vector<RefineWindow>& windows, const std::optional<double>& ramp,
                                     const std::vector<double>& snap, const OnWindow& onWindow,
                                     const OnRefineStep& onStep) const {
  if (sigmas.empty()) throw std::invalid_argument("H3 windowed refine: empty sigma list");
  const int64_t T = upscaled.size(2);
  std::vector<Span> spans;
  for (const auto& w : windows) spans.push_back({w.start, w.count});
  std::optional<Cuts> cuts;
  if (ramp) cuts = windowCuts(spans, *ramp, snap);
  const auto raw = blendWeights(spans, T, cuts ? std::optional(cuts->video) : std::nullopt, ramp ? *ramp : 0);
  std::vector<at::Tensor> weights;
  for (const auto& w : raw) weights.push_back(weightArray(w, true));
  at::Tensor x = refineStart(noiseVideo, upscaled, sigmas[0]);
  const at::Tensor held = audio.to(at::kFloat) * audioScale();
  model.setRunningSigmas(sigmas);
  for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
    const int step = static_cast<int>(i);
    const float sigma = sigmas[i], next = sigmas[i + 1];
    at::Tensor acc = at::zeros_like(x);
    std::optional<at::Tensor> prevD;
    int64_t prevStart = 0;
    for (size_t k = 0; k < windows.size(); ++k) {
      const RefineWindow& w = windows[k];
      checkInside(w.start, w.count, T, "video");
      checkInside(w.audioStart, w.audioCount, held.size(3), "audio");
      const at::Tensor video = x.slice(2, w.start, w.start + w.count);
      // Each window hears its own stretch of the held audio, rescaled for this sigma so that
      // modelCall() passes on the clean audio.
      const at::Tensor a = heldInput(held.slice(3, w.audioStart, w.audioStart + w.audioCount), sigma);
      model.setTimeRoute(w.route);
      // The audio velocity is dropped, as the held audio takes no step.
      const at::Tensor v = modelCall(model, video, a, sigma, conditioning, w.layout, true).first;
      const at::Tensor d = video - v.to(at::kFloat) * sigma;
      acc.slice(2, w.start, w.start + w.count).add_(d * weights[k]);
      core::eval({acc, d});
      const std::optional<float> disc = prevD ? discrepancy(*prevD, prevStart, d, w.start) : std::nullopt;
      if (onWindow) onWindow(step, static_cast<int>(k), static_cast<int>(windows.size()), disc);
      prevD = d;
      prevStart = w.start;
    }
    // Runs after the last window, so no window sees a neighbour's update from the same step.
    x = x + ((x - acc) / sigma) * (next - sigma);
    core::eval(x);
    if (onStep) onStep(step, x);
  }
  return x;
}

}  // namespace h3

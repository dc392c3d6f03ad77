/*
 * Builds the callbacks that a sampler calls during a render, turning them into timed text lines
 * and progress events. Steps and windows have separate clocks, which `startPass` and
 * `startWindows` must set before the first report; each report then restarts its own. Except for
 * the one from `lcmNoise`, the callbacks hold `this`, so the object must outlive them.
 */
#include "velmora/H3/H3StepReports.hpp"

#include <cstdio>

#include "H3/H3Noise.hpp"
#include "Support/NumberText.hpp"
#include "velmora/H3/StepPreview.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3Render {
StepReports::StepReports(ProgressCallback progress) : progress_(std::move(progress)) {}

void StepReports::startPass() { stepClock_ = Clock::now(); }

void StepReports::startWindows() { windowClock_ = Clock::now(); }

// `step` counts from 0 but is shown from 1. The clock restarts after the progress callback, so
// time spent reporting is not charged to the next step.
void StepReports::reportStep(const char* line, const char* phase, int step, int64_t steps) {
  const double seconds = secondsSince(stepClock_);
  say(line + std::to_string(step + 1) + "/" + std::to_string(steps) + " " + support::formatFixed(seconds, 2) + "s");
  if (progress_) progress_(Progress::step(phase, step + 1, steps, seconds));
  stepClock_ = Clock::now();
}

// A step runs between two neighbouring sigmas, so 5 sigmas make 4 steps and the first line reads
// 1/4.
h3::H3Sampler::OnStep StepReports::baseStep(int64_t sigmaCount) {
  return [this, steps = sigmaCount - 1](int i, const at::Tensor&, const at::Tensor&) {
    reportStep("  step ", "base", i, steps);
  };
}

h3::H3Sampler::OnRefineStep StepReports::refineStep(int64_t sigmaCount) {
  return [this, steps = sigmaCount - 1](int i, const at::Tensor&) { reportStep("  refine step ", "refine", i, steps); };
}

h3::H3Sampler::OnWindow StepReports::window() {
  return [this](int step, int window, int count, std::optional<float> disagreement) {
    std::string line = "    step " + std::to_string(step + 1) + " window " + std::to_string(window + 1) + "/" +
                       std::to_string(count) + " " + support::formatFixed(secondsSince(windowClock_), 2) + "s";
    if (disagreement) line += ", overlap disagreement " + support::formatFixed(*disagreement, 4);
    say(line);
    windowClock_ = Clock::now();
  };
}

// Either part may be absent. The capture runs first, so if it throws, no preview is shown for that
// step. `preview` is not owned and must stay alive as long as the hook.
h3::H3Sampler::OnModel StepReports::modelHook(h3::H3Sampler::OnModel capture, StepPreview* preview,
                                              int64_t sigmaCount) {
  return [this, capture = std::move(capture), preview, steps = sigmaCount - 1](
             int i, float sigma, const at::Tensor& xv, const at::Tensor& xa, const at::Tensor& vv,
             const at::Tensor& va) {
    if (capture) capture(i, sigma, xv, xa, vv, va);
    if (preview) preview->show(i, steps, sigma, xv, vv, progress_);
  };
}

h3::H3Sampler::LcmNoise StepReports::lcmNoise(uint64_t seed, std::vector<int64_t> videoShape,
                                              std::vector<int64_t> audioShape) {
  return [seed, videoShape = std::move(videoShape), audioShape = std::move(audioShape)](int i) {
    // Each step gets its own seed, offset by one: with seed 42, step 0 uses 43 and step 1 uses 44.
    // Unsigned addition wraps at the top of the range.
    return h3::H3Noise::initial(seed + static_cast<uint64_t>(i) + 1, videoShape, audioShape);
  };
}

}  // namespace velmora::H3Render

#pragma once
// The callbacks an H3 render hands its samplers: one line and one step event per base or
// refine step, one line per window of windowed sampling, the model-evaluation hook that feeds
// the step capture and the previews, and the fresh per-step noise of the "lcm" sampler.
#include <chrono>
#include <cstdint>
#include <vector>

#include "H3/H3Sampler.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora {
class StepPreview;
}

namespace velmora::H3Render {

class StepReports {
 public:
  explicit StepReports(ProgressCallback progress = {});

  // Starts a sampling pass (base or refine): the first step's seconds count from here.
  void startPass();
  // Starts windowed sampling: the first window's seconds count from here.
  void startWindows();

  // "  step i/n" lines and "base" step events; sigmaCount is the length of the pass's schedule.
  h3::H3Sampler::OnStep baseStep(int64_t sigmaCount);
  // "  refine step i/n" lines and "refine" step events.
  h3::H3Sampler::OnRefineStep refineStep(int64_t sigmaCount);
  // "    step s window w/n" lines; no events.
  h3::H3Sampler::OnWindow window();
  // Hands every model evaluation to `capture` first (when given), then to `preview` (when given).
  h3::H3Sampler::OnModel modelHook(h3::H3Sampler::OnModel capture, StepPreview* preview, int64_t sigmaCount);

  // Step i's noise: the initial noise of seed + i + 1 in the given shapes.
  static h3::H3Sampler::LcmNoise lcmNoise(uint64_t seed, std::vector<int64_t> videoShape,
                                          std::vector<int64_t> audioShape);

 private:
  using Clock = std::chrono::steady_clock;
  void reportStep(const char* line, const char* phase, int step, int64_t steps);

  ProgressCallback progress_;
  Clock::time_point stepClock_ = Clock::now(), windowClock_ = Clock::now();
};

}  // namespace velmora::H3Render

/*
 * Turns window lengths given in seconds into spans of latent frames, and those spans into the
 * records the sampler takes, with matching audio ranges and token layouts. windowSpan comes first;
 * its result goes with a WindowGrid either to refineWindows, which builds records without anchors,
 * or to SamplingWindows. That class does its work in the constructor: base windows, then the cuts
 * between them, then the late lists that depend on both. Afterwards its methods read the stored
 * lists.
 */
#include "velmora/H3/H3RenderWindows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "velmora/H3/H3TemporalShape.hpp"

namespace velmora::H3Render {
namespace {

using h3::H3Sampler;

// Far past any clip, so that a larger option value means the same as this one and the
// arithmetic below stays within 64 bits.
constexpr double kLimit = 0x1p40;

// The limit is applied before the cast, since converting a double beyond the int64 range is
// undefined.
int64_t clamped(double value) { return static_cast<int64_t>(std::min(value, kLimit)); }

// Latent frames of s seconds, rounded to the 5-frame groups (half away from zero).
int64_t latentGroups(double seconds) { return static_cast<int64_t>(std::round(std::min(seconds * 24 / 17, kLimit))) * 5; }

WindowSpan span(double seconds, double overlap, int64_t latentT) {
  WindowSpan out;
  const int64_t w = temporalShape(clamped(std::trunc(seconds * 24))).latentT;
  // The stride is at least one group of 5, so the starts move forward even when the overlap
  // reaches the window's length. A 5 s window with 1 s of overlap gives 4 * 24 / 17 = 5.6, rounded
  // to 6 groups, a stride of 30 latent frames.
  const int64_t stride = std::max<int64_t>(latentGroups(seconds - overlap), 5);
  out.count = std::min(w, latentT);
  out.starts = H3Sampler::refineWindowSpans(latentT, out.count, stride);
  return out;
}

std::string printed(const char* format, double a, double b = 0) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

template <typename Window>
std::string labels(const std::vector<Window>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(windowLabel(w.start, w.count));
  return joined(out);
}

}  // namespace

WindowSpan windowSpan(const WindowOption& window, int64_t latentT) {
  WindowSpan out = span(window.seconds, window.overlap, latentT);
  out.anchorT = latentGroups(window.anchor);
  return out;
}

WindowSpan windowSpan(const RefineWindowOption& window, int64_t latentT) {
  return span(window.seconds, window.overlap, latentT);
}

int64_t windowAudioLength(int64_t count) {
  // Whole groups of 5 past the first 2 count 17 frames each: 12 latent frames give 34 + 5 = 39
  // frames, and 14 give the same because the division drops the rest.
  const int64_t lead = (count - 2) / 5 * 17;  // already on the 17k + 5 grid once 5 are added
  return TimeGrid::audioLength(lead < 0 ? 5 : lead + 5);
}

std::string windowLabel(int64_t start, int64_t count) {
  const int64_t first = TimeGrid::videoFrame(start);
  return printed("%.1f-%.1f s", static_cast<double>(first) / 24,
                 static_cast<double>(first + TimeGrid::framesOfLatents(count)) / 24);
}

SamplingWindows::SamplingWindows(const WindowGrid& grid, const WindowSpan& span,
                                 const std::optional<WindowRampOption>& ramp,
                                 const std::optional<WindowLateOption>& late)
    : grid_(grid), span_(span), ramp_(ramp), lateOption_(late) {
  for (int64_t start : span_.starts) base_.push_back(window(start, span_.count, start == 0 ? 0 : span_.anchorT));
  if (ramp_) {
    std::vector<H3Sampler::Span> spans;
    for (const auto& w : base_) spans.push_back({w.start, w.count});
    cuts_ = H3Sampler::windowCuts(spans, ramp_->video, {});
  }
  // Runs last because build reads base_ and cuts_. All four keys are filled, so the at() lookups
  // in late and windowsAt find their list.
  for (bool overlap : {false, true}) {
    for (bool anchor : {false, true}) late_[{overlap, anchor}] = build(overlap, anchor);
  }
}

H3Sampler::SampleWindow SamplingWindows::window(int64_t start, int64_t count, int64_t anchor) const {
  const int64_t audioStart = TimeGrid::audioPosition(start);
  // Audio stops at the clip's end, so a window there can get fewer audio frames than its length
  // asks for.
  const int64_t audioCount = std::min(grid_.audioT - audioStart, windowAudioLength(count));
  const int64_t anchorAudio = TimeGrid::audioPosition(anchor);
  std::optional<h3::H3VSARoute> route = grid_.route;
  if (route && start >= 1) {
    // The clock's two numbers add up to the window's start: with 2 s of anchor and a start at 10 s
    // they are 2 and 8.
    const double split = TimeGrid::seconds(anchor);
    route->clock = h3::H3VSARoute::Clock{split, TimeGrid::seconds(start) - split};
  }
  return {start,
          count,
          audioStart,
          audioCount,
          anchor,
          anchorAudio,
          h3::H3Layout(grid_.textLen, count + anchor, grid_.latentH, grid_.latentW, audioCount + anchorAudio, grid_.refs),
          std::move(route)};
}

std::vector<H3Sampler::SampleWindow> SamplingWindows::build(bool overlap, bool anchor) const {
  std::vector<H3Sampler::SampleWindow> out;
  const int64_t L = grid_.latentT;
  // Recutting needs the ramp's cuts; without them, turning the overlap off leaves the base spans
  // as they are.
  if (!overlap && cuts_ && !cuts_->video.empty()) {
    const auto& cut = cuts_->video;
    for (size_t n = 0; n < base_.size(); ++n) {
      // Starts one group before the group that holds the cut: a cut at 33.5 floors to 30 and gives
      // 25.
      const int64_t start =
          n == 0 ? 0 : std::max<int64_t>(static_cast<int64_t>(std::floor(cut[n - 1] / 5)) * 5 - 5, 0);
      const int64_t end =
          n + 1 == base_.size() ? L : std::min<int64_t>(static_cast<int64_t>(std::ceil(cut[n])) + 5, L);
      // Rounds the length up to 5k + 2, unless the clip ends first: a window from 25 to 66 is 41
      // long and becomes 42.
      const int64_t count = std::min((end - start + 2) / 5 * 5 + 2, L - start);
      out.push_back(window(start, count, anchor && start != 0 ? span_.anchorT : 0));
    }
    return out;
  }
  for (const auto& w : base_) out.push_back(window(w.start, w.count, anchor ? w.anchorT : 0));
  return out;
}

std::vector<H3Sampler::SampleWindow> SamplingWindows::late(bool overlap, bool anchor) const {
  return late_.at({overlap, anchor});
}

H3Sampler::WindowsAt SamplingWindows::windowsAt() const {
  if (!lateOption_) return {};
  // The selector holds this, so it must not outlive the object.
  return [this](int step) {
    // The option counts steps from 1 and step counts from 0: with overlapOff 5, steps 0 to 3 keep
    // the overlap and step 4 drops it. A value of 0 never switches off.
    const int64_t next = step + 1;
    const bool overlap = lateOption_->overlapOff == 0 || next < lateOption_->overlapOff;
    const bool anchor = lateOption_->anchorOff == 0 || next < lateOption_->anchorOff;
    return overlap && anchor ? base_ : late_.at({overlap, anchor});
  };
}

int64_t SamplingWindows::maxTokens() const {
  int64_t most = 0;
  for (const auto& w : base_) most = std::max(most, w.layout.seqLen);
  return most;
}

std::vector<std::string> SamplingWindows::lines() const {
  std::vector<std::string> out;
  if (lateOption_) {
    out.push_back("  late windows: overlap off from step " + std::to_string(lateOption_->overlapOff) +
                  ", anchor off from step " + std::to_string(lateOption_->anchorOff) + "; no-overlap windows " +
                  labels(late_.at({false, false})));
  }
  std::string line = "  base windows: " + labels(base_) + ", anchor " +
                     printed("%.2f", TimeGrid::seconds(span_.anchorT)) + " s (" + std::to_string(maxTokens()) +
                     " tokens max)";
  if (ramp_ && cuts_) {
    std::vector<std::string> at;
    // Latent position to seconds, at 17 frames per 5 latents and 24 frames a second: a cut at 30
    // prints 4.25 s.
    for (double cut : cuts_->video) at.push_back(printed("%.2f s", cut / 5 * 17 / 24));
    line += ", cuts at " + joined(at) + printed(" (ramps %g video, %g audio latents)", ramp_->video, ramp_->audio);
  }
  out.push_back(line);
  return out;
}

std::vector<H3Sampler::RefineWindow> refineWindows(const WindowGrid& grid, const WindowSpan& span) {
  std::vector<H3Sampler::RefineWindow> out;
  for (int64_t start : span.starts) {
    const int64_t audioStart = TimeGrid::audioPosition(start);
    const int64_t audioCount = std::min(grid.audioT - audioStart, windowAudioLength(span.count));
    std::optional<h3::H3VSARoute> route;
    if (grid.route) {
      auto shifted = grid.route->shifted(TimeGrid::seconds(start));
      if (!shifted.spans.empty()) route = std::move(shifted);
    }
    out.push_back({start, span.count, audioStart, audioCount,
                   h3::H3Layout(grid.textLen, span.count, grid.latentH, grid.latentW, audioCount, grid.refs),
                   std::move(route)});
  }
  return out;
}

std::string refineWindowsLine(const std::vector<h3::H3Sampler::RefineWindow>& windows) {
  const int64_t tokens = windows.empty() ? 0 : windows.front().layout.seqLen;
  return "  refine windows: " + labels(windows) + " (" + std::to_string(tokens) + " tokens each)";
}

}  // namespace velmora::H3Render

#pragma once
// The temporal windows of an H3 video render: the spans of --window and --refine-window over
// the clip's latent frames, the sampler's window records with their layouts and time routes,
// the cuts of --window-ramp, the late-step windows of --window-late and their log lines.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3Sampler.hpp"
#include "velmora/H3/H3RenderOptions.hpp"

namespace velmora::H3Render {

struct WindowSpan {
  int64_t count = 0;             // latent frames per window
  std::vector<int64_t> starts;   // ascending; the last window ends at the clip's end
  int64_t anchorT = 0;           // --window only: latent frames of anchor of every later window
};

// The spans of the options over a clip of `latentT` latent frames. Values too large for the
// clip count as the whole clip (they never wrap).
WindowSpan windowSpan(const WindowOption& window, int64_t latentT);
WindowSpan windowSpan(const RefineWindowOption& window, int64_t latentT);
// Audio latent frames of a window of `count` latent frames.
int64_t windowAudioLength(int64_t count);
// "%.1f-%.1f s" of a window's first and last frame.
std::string windowLabel(int64_t start, int64_t count);

// What every window of one clip shares.
struct WindowGrid {
  int64_t latentT = 0, audioT = 0;
  int64_t textLen = 0, latentH = 0, latentW = 0;
  std::vector<h3::H3Layout::Reference> refs;
  std::optional<h3::H3VSARoute> route;  // the transformer's time route, if any
};

// The windows of windowed base sampling: the base list, the cuts between its windows, the
// late-step lists and the per-step selector.
class SamplingWindows {
 public:
  SamplingWindows(const WindowGrid& grid, const WindowSpan& span, const std::optional<WindowRampOption>& ramp,
                  const std::optional<WindowLateOption>& late);

  const std::vector<h3::H3Sampler::SampleWindow>& base() const { return base_; }
  const std::optional<h3::H3Sampler::Cuts>& cuts() const { return cuts_; }
  // The windows with overlap and anchor each on or off.
  std::vector<h3::H3Sampler::SampleWindow> late(bool overlap, bool anchor) const;
  // The list of every 0-based step; empty without --window-late.
  h3::H3Sampler::WindowsAt windowsAt() const;
  // The largest window sequence.
  int64_t maxTokens() const;

  // "  late windows: …" (with --window-late only) and "  base windows: …".
  std::vector<std::string> lines() const;

 private:
  h3::H3Sampler::SampleWindow window(int64_t start, int64_t count, int64_t anchor) const;
  std::vector<h3::H3Sampler::SampleWindow> build(bool overlap, bool anchor) const;

  WindowGrid grid_;
  WindowSpan span_;
  std::optional<WindowRampOption> ramp_;
  std::optional<WindowLateOption> lateOption_;
  std::vector<h3::H3Sampler::SampleWindow> base_;
  std::optional<h3::H3Sampler::Cuts> cuts_;
  std::map<std::pair<bool, bool>, std::vector<h3::H3Sampler::SampleWindow>> late_;
};

// The windows of a windowed refine pass over the upscaled latent's grid (grid.latentH/W), each
// with the time route moved to its start (none once no span is left).
std::vector<h3::H3Sampler::RefineWindow> refineWindows(const WindowGrid& grid, const WindowSpan& span);
// "  refine windows: …".
std::string refineWindowsLine(const std::vector<h3::H3Sampler::RefineWindow>& windows);

}  // namespace velmora::H3Render

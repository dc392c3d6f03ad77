// The refusals of values the option parser takes but the render cannot use, each naming its
// option and value, before any model loads: step counts past the sampler's, shifts that break
// the time maps, frame rates FILM cannot reach, refine schedules that do not fall, ramps wider
// than the windows' overlap, and the files that would otherwise fail only after the long work
// (earlier latents of another clip, a missing FILM model).
#include <algorithm>
#include <cmath>
#include <limits>

#include "H3/H3Prompt.hpp"
#include "H3/H3Sigmas.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/Interpolate/Interpolate.hpp"

namespace velmora::H3Render {
namespace {

// Shifts past this put every step at the schedule's ends; far past it (2^24) the float time
// maps lose the 1 in k + (1 - k) and divide by zero.
constexpr double kMaxShift = 1000;
constexpr double kMaxFps = film::Interpolate::kMaxRate;

[[noreturn]] void refuse(const std::string& message) { throw h3::H3PromptError(message); }

std::string listText(const std::vector<float>& values) {
  std::string out;
  for (float v : values) out += (out.empty() ? "" : ",") + support::formatFloat(v);
  return out;
}

std::string listText(const std::vector<int64_t>& values) {
  std::string out;
  for (int64_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

void refuseSteps(const Options& o) {
  const int64_t most = h3::H3Sigmas::kMaxSteps;
  if (!o.sigmasOverride && !o.pdd && (o.steps < 1 || o.steps > most))
    refuse("--steps " + std::to_string(o.steps) + ": the sampler takes 1 to " + std::to_string(most) + " steps");
  for (int64_t step : o.sweepSteps) {
    if (step < 0 || step >= most)
      refuse("--sweep-steps " + listText(o.sweepSteps) + ": steps are numbered 0 to " + std::to_string(most - 1));
  }
}

void refuseShifts(const Options& o) {
  for (const auto& [value, name] : {std::pair{o.shiftVideo, "--shift-video"}, std::pair{o.shiftAudio, "--shift-audio"}}) {
    if (!(value > 0 && value <= kMaxShift))
      refuse(std::string(name) + " " + support::formatFloat(value) + ": a shift above 0 and at most " +
             support::formatWholeOrShortest(kMaxShift));
  }
}

// The frames FILM receives: the refined clip's when a refine pass runs.
std::pair<int64_t, int64_t> finalFrameSize(const Options& o) {
  if (!o.refine) return {o.width, o.height};
  return {o.refineWidth >= 1 ? o.refineWidth : 2 * o.width, o.refineHeight >= 1 ? o.refineHeight : 2 * o.height};
}

void refuseFrameRate(const Options& o) {
  const std::string fps = "--fps " + support::formatWholeOrShortest(o.fps);
  if (!(o.fps <= kMaxFps)) refuse(fps + ": at most " + support::formatWholeOrShortest(kMaxFps) + " frames a second");
  if (!(o.fps > 24)) return;
  const auto [width, height] = finalFrameSize(o);
  const int64_t least = film::FILMNet::kMinimumSize;
  if (width < least || height < least)
    refuse(fps + " interpolates with FILM, which needs frames of at least " + std::to_string(least) + "x" +
           std::to_string(least) + " pixels; the clip's are " + std::to_string(width) + "x" + std::to_string(height));
  const std::string& model = Interpolate::defaultOptions().model;
  try {
    core::SafeTensorsFile::open(model);
  } catch (const std::exception& e) {
    refuse(fps + " needs the FILM model " + model + ": " + e.what());
  }
}

// Two or more finite sigmas from at most 1 down to at least 0, each below the one before: the
// refine pass takes one step per pair.
void refuseRefineSigmas(const Options& o) {
  const auto& s = o.refineSigmas;
  const bool finite = std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); });
  const bool steps = o.refine && o.refineMode != "upscale";
  bool falls = s.size() >= 2 && s.front() <= 1 && s.back() >= 0;
  for (size_t i = 0; falls && i + 1 < s.size(); ++i) falls = s[i] > s[i + 1];
  if (!finite || (steps && !falls))
    refuse("--refine-sigmas " + (s.empty() ? std::string("(none)") : listText(s)) +
           ": two or more sigmas from at most 1 down to 0, each below the one before");
}

// The fewest latent frames two neighbouring windows share, video and audio; none for one window.
std::optional<std::pair<int64_t, int64_t>> narrowestOverlap(const WindowSpan& span, const TemporalShape& shape) {
  if (span.starts.size() < 2) return std::nullopt;
  int64_t video = std::numeric_limits<int64_t>::max(), audio = video;
  const auto audioEnd = [&](int64_t start) {
    const int64_t first = TimeGrid::audioPosition(start);
    return first + std::min(shape.audioT - first, windowAudioLength(span.count));
  };
  for (size_t i = 0; i + 1 < span.starts.size(); ++i) {
    video = std::min(video, span.starts[i] + span.count - span.starts[i + 1]);
    audio = std::min(audio, audioEnd(span.starts[i]) - TimeGrid::audioPosition(span.starts[i + 1]));
  }
  return std::pair{video, audio};
}

// A ramp blends across the cut between two windows, so it must fit inside what they share.
void refuseWideRamps(const Options& o) {
  if (!o.windowRamp) return;
  const TemporalShape shape = temporalShape(o.length);
  const std::string ramp = "--window-ramp " + support::formatDouble(o.windowRamp->video) + "," +
                           support::formatDouble(o.windowRamp->audio);
  const auto check = [&](const WindowSpan& span, bool audio, const char* windows) {
    const auto overlap = narrowestOverlap(span, shape);
    if (!overlap) return;
    if (o.windowRamp->video > static_cast<double>(overlap->first) ||
        (audio && o.windowRamp->audio > static_cast<double>(overlap->second)))
      refuse(ramp + ": " + windows + " overlap by " + std::to_string(overlap->first) + " video" +
             (audio ? " and " + std::to_string(overlap->second) + " audio" : std::string()) +
             " latents, and a ramp may not be wider");
  };
  if (o.window) check(windowSpan(*o.window, shape.latentT), true, "the --window windows");
  if (o.refineWindow && o.refine) check(windowSpan(*o.refineWindow, shape.latentT), false, "the --refine-window windows");
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The latents of --base-latents stand in for the clip the options describe: the layout, the
// conditioning, the header and the refine pass are all made for that clip, so the file must be
// of its shape. Read from the header alone.
void refuseForeignLatents(const Options& o) {
  if (!o.baseLatents) return;
  const std::string& path = *o.baseLatents;
  const auto file = core::SafeTensorsFile::open(path);
  const TemporalShape shape = temporalShape(o.length);
  const struct {
    const char* name;
    std::vector<int64_t> clip;
    size_t fixed;  // leading dimensions every such file shares
    const char* form;
  } arrays[] = {{"video", {1, 24, shape.latentT, o.height / 16, o.width / 16}, 2, "[1, 24, T, h, w]"},
                {"audio", {1, 32, 2, shape.audioT}, 3, "[1, 32, 2, A]"}};
  for (const auto& a : arrays) {
    const auto& infos = file->tensors();
    const auto info = std::find_if(infos.begin(), infos.end(), [&](const auto& i) { return i.name == a.name; });
    if (info == infos.end()) refuse("--base-latents " + path + " has no \"" + a.name + "\" array");
    const auto& size = info->shape;
    bool form = size.size() == a.clip.size() && core::isFloatingPoint(info->dtype);
    for (size_t d = 0; form && d < size.size(); ++d) form = d < a.fixed ? size[d] == a.clip[d] : size[d] >= 1;
    if (!form) refuse("--base-latents " + path + ": \"" + a.name + "\" is " + shapeText(size) + ", not " + a.form);
    if (size != a.clip)
      refuse("--base-latents " + path + ": \"" + a.name + "\" is " + shapeText(size) + ", the clip of --width " +
             std::to_string(o.width) + " --height " + std::to_string(o.height) + " --length " +
             std::to_string(o.length) + " is " + shapeText(a.clip));
  }
}

}  // namespace

void refuseUnusableValues(const Options& o) {
  refuseSteps(o);
  refuseShifts(o);
  refuseFrameRate(o);
  refuseRefineSigmas(o);
  refuseWideRamps(o);
  refuseForeignLatents(o);
}

}  // namespace velmora::H3Render

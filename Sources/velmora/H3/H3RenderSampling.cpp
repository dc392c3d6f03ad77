// The base latents of an H3 video render: read from --base-latents, or sampled in windows or
// over the whole clip with the step reports and previews, then kept in latents.safetensors.
#include <filesystem>

#include "H3/H3Prompt.hpp"
#include "H3/H3Sampler.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/H3/H3StepCapture.hpp"
#include "velmora/H3/H3StepReports.hpp"
#include "velmora/H3/StepPreview.hpp"

namespace velmora::H3Render {
namespace {

using core::shapeText;

// The "video" and "audio" of an earlier render's latents file, whose names and shapes the checks
// before any model have held against the clip; only the values are left to check.
at::Tensor latentsArray(const core::SafeTensors& file, const std::string& path, const char* name) {
  const at::Tensor& t = file.tensors.at(name).array;
  if (!core::allFinite(t))
    throw h3::H3PromptError("--base-latents " + path + ": \"" + name + "\" holds non-finite values");
  // The conversion returns the same tensor when the values are already float, so the clone is what
  // guarantees storage separate from the loaded file's.
  return t.to(at::kFloat).clone();
}

void loadBaseLatents(RenderState& s) {
  const std::string& path = *s.o.baseLatents;
  const auto file = core::loadSafeTensors(path);
  s.video = latentsArray(file, path, "video");
  s.audio = latentsArray(file, path, "audio");
  say("loaded base latents " + shapeText(s.video) + " from " + path);
}

// Samples the clip as overlapping or adjoining spans laid out by SamplingWindows, which also
// supplies the base and the windows passed to the sampler. The spans must already be set in the
// state.
void sampleWindows(RenderState& s, const h3::H3Sampler& sampler, h3::H3DenoiserModel& model) {
  const Options& o = s.o;
  // The route is read before sampling and set again afterwards, so the transformer leaves this
  // function with the route it came in with.
  const auto route = s.dit->timeRoute();
  WindowGrid grid{s.shape.latentT, s.shape.audioT, s.context.size(0), s.latentH, s.latentW, s.layoutReferences(),
                  route};
  const SamplingWindows windows(grid, *s.windowSpans, o.windowRamp, o.windowLate);
  for (const auto& line : windows.lines()) say(line);
  // Without a window ramp this stays empty, which the sampler receives as no ramps at all.
  std::optional<h3::H3Sampler::Ramps> ramps;
  if (o.windowRamp) ramps = h3::H3Sampler::Ramps{o.windowRamp->video, o.windowRamp->audio};
  StepReports reports(s.progress);
  reports.startPass();
  reports.startWindows();
  // The base step hook is given the number of sigmas, not of steps: nine sigmas are eight steps in
  // the way headerLine counts them.
  auto sampled = sampler.sampleWindowed(model, s.noiseVideo, s.noiseAudio, s.sigmas, s.conditioning(), windows.base(),
                                        windows.windowsAt(), ramps, s.snapCuts, reports.window(),
                                        reports.baseStep(static_cast<int64_t>(s.sigmas.size())));
  s.dit->setTimeRoute(route);
  s.video = sampled.first;
  s.audio = sampled.second;
}

// Samples the full clip in one pass. Capture, teacher, preview and LCM noise are each optional,
// and an unused one is passed on as an empty function or a null pointer.
void sampleWhole(RenderState& s, const h3::H3Sampler& sampler, h3::H3DenoiserModel& model) {
  const Options& o = s.o;
  std::unique_ptr<H3StepCapture> capture;
  h3::H3Sampler::Teacher teacher;
  h3::H3Sampler::OnModel recorder;
  // Any one of the three options creates the capture and its recorder, but the teacher input is
  // hooked up only when a teacher was given. Both lambdas hold the local capture by reference, so
  // they must not be kept beyond this function.
  if (o.captureSteps || o.teacher || o.compare) {
    capture = std::make_unique<H3StepCapture>(o.captureSteps, o.teacher, o.compare, o.out);
    if (o.teacher) teacher = [&capture](int step) { return capture->teacherInput(step); };
    recorder = [&capture](int i, float sigma, const at::Tensor& xv, const at::Tensor& xa, const at::Tensor& vv,
                          const at::Tensor& va) { capture->onModel(i, sigma, xv, xa, vv, va); };
  }
  std::unique_ptr<StepPreview> preview;
  if (o.previewDir) preview = std::make_unique<StepPreview>(*o.previewDir, o.previewWeights);
  StepReports reports(s.progress);
  const auto sigmaCount = static_cast<int64_t>(s.sigmas.size());
  h3::H3Sampler::LcmNoise lcm;
  // The noise source is built from the render's seed and both latent shapes, and only for this
  // sampler; others get the empty default.
  if (o.sampler == "lcm") lcm = StepReports::lcmNoise(o.seed, s.videoShape(), s.audioShape());
  reports.startPass();
  // The model hook gets the preview as a bare pointer, while ownership stays with this function,
  // so the preview has to live until sampling returns.
  auto sampled = sampler.sample(model, s.noiseVideo, s.noiseAudio, s.sigmas, s.conditioning(), *s.layout, lcm, teacher,
                                reports.modelHook(recorder, preview.get(), sigmaCount), reports.baseStep(sigmaCount));
  s.video = sampled.first;
  s.audio = sampled.second;
}

// Each layer of the --sweep plan against the teacher's steps; the base latents stay the noise.
void sweep(RenderState& s, const h3::H3Sampler& sampler) {
  // Checked before the plan is read or the transformer is used, since the sweep call dereferences
  // the teacher option.
  if (!s.o.teacher) throw h3::H3PromptError("--sweep needs --teacher <capture>");
  const auto start = Clock::now();
  const auto plan = core::LowRankPlan::read(*s.o.sweep);
  H3StepCapture::sweep(*s.dit, sampler, s.conditioning(), *s.layout, plan, *s.o.teacher, s.o.sweepSteps, s.o.out);
  stage("swept", start);
  s.video = s.noiseVideo;
  s.audio = s.noiseAudio;
}

}  // namespace

// Fills the state's video and audio from the first source that applies: loaded latents, then
// windows, then a sweep, then the whole clip. Window spans therefore win over a sweep. The loaded
// and sweep paths return early and write no latents file here.
void baseLatents(RenderState& s) {
  const auto start = Clock::now();
  if (s.o.baseLatents) {
    loadBaseLatents(s);
    return;
  }
  const h3::H3Sampler sampler(s.o.shiftVideo, s.o.shiftAudio);
  if (!s.windowSpans && s.o.sweep) return sweep(s, sampler);
  h3::H3TransformerModel model(*s.dit);
  if (s.windowSpans) {
    sampleWindows(s, sampler, model);
  } else {
    sampleWhole(s, sampler, model);
  }
  // Cancellation is looked at before the evaluation, and the finite checks run on evaluated values
  // ahead of the save, so the file is written last.
  core::Cancellation::check();
  core::eval({s.video, s.audio});
  core::checkFinite(s.video, "DiT");
  core::checkFinite(s.audio, "DiT");
  stage(s.windowSpans ? "sampled in " + std::to_string(s.windowSpans->starts.size()) + " windows" : "sampled", start);
  // The two names are the ones latentsArray looks up, which lets a later render read this file
  // through --base-latents.
  core::saveSafeTensors(std::filesystem::path(latentsFolder(s.o)) / "latents.safetensors",
                        {{"video", s.video}, {"audio", s.audio}});
}

}  // namespace velmora::H3Render

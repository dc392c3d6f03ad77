// The render's plan before the transformer loads: its header line, the PDD file, the sigma
// schedule, the window spans with their checks, and the longest sequence the transformer sees.
#include "H3/H3Prompt.hpp"
#include "H3/H3Sigmas.hpp"
#include "Support/NumberText.hpp"
#include "velmora/H3/H3RenderState.hpp"

namespace velmora::H3Render {

// Images come first and audio second, each in the order of its list. Images give dimensions 3 and
// 4 of their latent, audio only dimension 3. The window grids and the refine layout all take this
// list, so they count the same references.
std::vector<h3::H3Layout::Reference> RenderState::layoutReferences() const {
  std::vector<h3::H3Layout::Reference> refs;
  for (const auto& latent : in.refImageLatents) refs.push_back(h3::H3Layout::ImageReference{latent.size(3), latent.size(4)});
  for (const auto& latent : in.refAudioLatents) refs.push_back(h3::H3Layout::AudioReference{latent.size(3)});
  return refs;
}

h3::H3Transformer::Conditioning RenderState::conditioning() const {
  return {resolvedContext, tags, refVideoRows, refAudioRows};
}

std::string headerLine(const RenderState& s) {
  const Options& o = s.o;
  std::string schedule;
  if (o.sigmasOverride) {
    // A schedule has one more sigma than steps, so nine values print as 8 steps. The list must not
    // be empty, because the unsigned size would wrap.
    schedule = std::to_string(o.sigmasOverride->size() - 1) + " steps manual sigmas";
  } else if (o.pdd) {
    // A step count is printed only when the option names one; otherwise the line just says that
    // the PDD schedule is used.
    schedule = o.pddNfe ? std::to_string(*o.pddNfe) + " steps PDD" : "PDD schedule";
  } else {
    schedule = std::to_string(o.steps) + " steps " + o.scheduler;
  }
  const std::string attention = o.attention == "vsa" ? "VSA keep " + support::formatDouble(o.vsaKeep) + "% from " +
                                                           support::formatDouble(o.vsaStart)
                                                     : "dense attention";
  return "h3: " + std::to_string(o.width) + "x" + std::to_string(o.height) + ", " + std::to_string(s.shape.frames) +
         " frames (" + std::to_string(s.shape.latentT) + " latent, " + std::to_string(s.shape.audioT) + " audio), " +
         schedule + " " + o.sampler + ", seed " + std::to_string(o.seed) + ", " + std::to_string(o.refs.size()) +
         " image + " + std::to_string(o.refAudio.size()) + " audio refs, " + attention + ", dense steps " +
         o.denseAttention;
}

// The file is stored in the state first because the PDD object is built from it. This has to run
// before chooseSigmas, which decides by whether s.pdd is set.
void readPDD(RenderState& s) {
  if (!s.o.pdd) return;
  s.pddFile.emplace(*s.o.pdd, s.o.pddLoraStrength, h3::H3Transformer::loraTargets(50, 2));
  s.pdd = std::make_shared<h3::H3PDD>(*s.pddFile, s.o.pddNfe, s.o.pddHeadStrength);
}

// Any name other than the two tested ends in the last schedule, which, unlike them, takes no video
// shift.
std::vector<float> namedSchedule(const Options& o) {
  const int steps = static_cast<int>(o.steps);  // within kMaxSteps once the checks have passed
  if (o.scheduler == "simple") return h3::H3Sigmas::simple(steps, o.shiftVideo);
  if (o.scheduler == "piflow") return h3::H3Sigmas::piFlow(steps, o.shiftVideo, 0, std::nullopt, 0.6);
  return h3::H3Sigmas::bongTangent(steps, 1.0, 0.5, 0.0, 0.6, 0.6, 0.2, 0.2);
}

// Manual sigmas win even when a PDD file was read, the same precedence headerLine uses for its
// text.
void chooseSigmas(RenderState& s) {
  const Options& o = s.o;
  if (o.sigmasOverride) {
    s.sigmas = *o.sigmasOverride;
  } else if (s.pdd) {
    s.sigmas = s.pdd->sigmas();
  } else {
    s.sigmas = namedSchedule(o);
  }
}

// Sets the spans that budgetTokens and baseLatents later test to tell a windowed pass from a whole
// one, then rejects option combinations that windows can't serve.
void spanWindows(RenderState& s) {
  const Options& o = s.o;
  if (o.refineWindow) s.refineSpans = windowSpan(*o.refineWindow, s.shape.latentT);
  if (o.window) s.windowSpans = windowSpan(*o.window, s.shape.latentT);
  if (o.windowLate && o.windowLate->overlapOff >= 1 && !o.windowRamp)
    throw h3::H3PromptError("--window-late with overlap off needs --window-ramp (the cuts)");
  if (o.window) {
    if (!s.in.keyframes.empty()) throw h3::H3PromptError("--window doesn't take guides yet");
    // Only the variable's presence counts, so even an empty value is refused together with
    // --window.
    if (std::getenv("VELMORA_CHUNK")) throw h3::H3PromptError("--window replaces VELMORA_CHUNK");
  }
  if (o.refineWindow && !o.refine) throw h3::H3PromptError("--refine-window needs --refine");
  if (o.refineWindow && !s.in.refineKeyframes.empty())
    throw h3::H3PromptError("--refine-window doesn't take refine guides yet");
}

// Works out the longest token sequence: with refinement the larger of the base and refine layouts,
// otherwise the longest window or the whole layout. The base layout, the context and the spans
// must be set by then.
void budgetTokens(RenderState& s) {
  if (s.o.refine) {
    int64_t latents = s.shape.latentT, audio = s.shape.audioT;
    if (s.refineSpans) {
      latents = s.refineSpans->count;
      // Turns the window's latent count back into frames to find its audio length: 12 latents give
      // 17 * 2 + 5 = 39 frames, and 7 give 22. The division drops remainders, so 13 latents also
      // give 39.
      audio = temporalShape(17 * ((latents - 2) / 5) + 5).audioT;
    }
    // Refinement uses its own context when there is one and otherwise the base context, whose
    // length enters the sequence. Pixel sizes are divided by 16 for the layout.
    const h3::H3Layout refine((s.refineContext ? *s.refineContext : s.context).size(0), latents,
                              s.in.refineHeight / 16, s.in.refineWidth / 16, audio, s.layoutReferences(),
                              s.in.refineKeyframes);
    s.maxTokens = std::max(s.layout->seqLen, refine.seqLen);
  } else if (s.windowSpans) {
    WindowGrid grid{s.shape.latentT, s.shape.audioT, s.context.size(0), s.latentH, s.latentW, s.layoutReferences(),
                    std::nullopt};
    // Only the token maximum is asked of this object, which is built without a route, ramp or late
    // setting; sampleWindows builds its own with them.
    s.maxTokens = SamplingWindows(grid, *s.windowSpans, std::nullopt, std::nullopt).maxTokens();
  } else {
    s.maxTokens = s.layout->seqLen;
  }
}

}  // namespace velmora::H3Render

/*
 * Runs a render from parsed options to the finished clip, with one RenderState carrying what each
 * stage made to the next. The references are encoded first because the text encoder takes their
 * images; the length of the text then goes into the layout, and sigmas, windows and the token
 * budget are settled before the transformer samples. Decoding comes last and is skipped for a text
 * capture or a teacher-forced run. With interpolateFrom set, none of this runs and an earlier clip
 * is only raised in frame rate.
 */
#include "velmora/H3/H3Render.hpp"

#include <filesystem>

#include "H3/H3Noise.hpp"
#include "H3/H3Prompt.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/H3/H3PromptEncoding.hpp"
#include "velmora/H3/H3RenderDecode.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Interpolate/InterpolateStage.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

namespace fs = std::filesystem;
using Kind = H3Models::Kind;

// Every folder the render writes is refused before any work when nothing can be made in it.
void makeFolders(const Options& o) {
  // Folders of unset options are left out. Only the output and latents folders are created here;
  // the others are just checked.
  std::vector<std::string> written{o.out};
  if (o.refine) written.push_back(o.out + "/refined");
  for (const auto& folder : {o.latentsDir, o.previewDir, o.captureSteps}) {
    if (folder) written.push_back(*folder);
  }
  for (const auto& folder : written) support::checkWritable(folder);
  fs::create_directories(o.out);
  if (o.latentsDir) fs::create_directories(*o.latentsDir);
}

// An earlier render's 24 fps clip raised to --fps with FILM, and nothing else.
void interpolateOnly(const RenderState& s) {
  const Options& o = s.o;
  // The negated test also refuses NaN, besides 24 itself and anything lower.
  if (!(o.fps > 24)) throw SmokeError("--interpolate-from needs --fps above 24");
  const fs::path folder = *o.interpolateFrom;
  // render24.mp4 goes first because render.mp4 in a folder that was already interpolated holds the
  // raised clip; this function itself leaves both names that way.
  fs::path source = folder / "render24.mp4";
  if (!fs::exists(source)) source = folder / "render.mp4";
  if (!fs::exists(source)) throw SmokeError("no render.mp4 in " + folder.string());
  Interpolate::Options options = Interpolate::defaultOptions();
  options.input = source.string();
  options.out = (fs::path(o.out) / "render.mp4").string();
  options.fps = o.fps;
  options.fpsText = support::formatWholeOrShortest(o.fps);
  if (fs::exists(folder / "audio.wav")) options.audio = (folder / "audio.wav").string();
  core::memory::resetPeakMemory();
  Interpolate::requireModel(options.model);
  film::FILMNet net(options.model);
  Interpolate::InterpolateStage stage(s.progress);
  Interpolate::stream(net, options, stage.frames());
  stage.finish();
  support::copyFileAtomically(source, fs::path(o.out) / "render24.mp4", core::Cancellation::check);
  say("interpolated " + source.string() + " to " + options.fpsText + " fps in " +
      support::formatFixed(secondsSince(s.start), 1) + "s (peak " +
      support::formatFixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1) + " GB)");
}

void encodeReferences(RenderState& s) {
  s.progress(Progress::stage("references", 0));
  const auto start = Clock::now();
  s.in = encodeConditioning(s.o, s.shape, s.models);
  core::memory::clearCache();
  core::Cancellation::check();
  stage("encoded references", start);
}

void encodeText(RenderState& s) {
  if (h3::H3Prompt::Routed::parse(s.o.prompt)) {
    throw h3::H3PromptError(s.o.i2vFirst
                                ? "<time> tags don't work with image to video (its refine encodes the prompt again)"
                                : "<time> tags (time-routed text) need the CUDA attention kernels");
  }
  // One PromptEncoding serves both calls, so encoderRan is true when either of them missed the
  // cache.
  PromptEncoding encoding;
  encoding.options = &s.o;
  encoding.audioRefs = s.in.refAudioLatents.size();
  encoding.memoryCap = MemoryCap::bytes();
  encoding.models = &s.models;
  encoding.progress = s.progress;
  encoding.stage = stage;
  encoding.say = say;
  auto encoded = encodePrompt(encoding, s.in.promptImages);
  s.context = encoded.context;
  s.tags = encoded.tags;
  // The same prompt is encoded again with the refine pass's images; without them refineContext is
  // not set here and the refine pass uses the base text.
  if (!s.in.refinePromptImages.empty()) {
    auto refine = encodePrompt(encoding, s.in.refinePromptImages);
    s.refineContext = refine.context;
    s.refineTags = refine.tags;
  }
  // After cache hits alone the encoder was not used, so there is nothing to hand back.
  if (encoding.encoderRan) {
    s.models.done(Kind::textEncoder);
    core::memory::clearCache();
  }
}

void noiseAndLayout(RenderState& s) {
  std::tie(s.noiseVideo, s.noiseAudio) = h3::H3Noise::initial(s.o.seed, s.videoShape(), s.audioShape());
  s.layout.emplace(s.context.size(0), s.shape.latentT, s.latentH, s.latentW, s.shape.audioT, s.layoutReferences(),
                   s.in.keyframes);
}

// The render's hooks on the cached transformer go with the transformer stage, however it ends.
struct TransformerHooks {
  RenderState& s;
  ~TransformerHooks() {
    if (!s.dit) return;
    s.dit->onFinalHidden = nullptr;
    s.dit->control.reset();
  }
};

// Returns false when the shared-text capture ended the render.
bool transformer(RenderState& s) {
  s.progress(Progress::stage("DiT", s.o.baseLatents ? 0 : static_cast<int64_t>(s.sigmas.size()) - 1));
  if (s.o.refine && s.models.unified)
    s.models.unload(Kind::textEncoder, "the refine pass needs the room on unified memory");
  // Made before setupTransformer, so a throw halfway through the setup still takes off the hooks
  // already placed.
  TransformerHooks hooks{s};
  setupTransformer(s);
  if (s.textCaptureOnly) return false;
  baseLatents(s);
  // Dropped before the refine pass, which then runs without the control and can use the memory it
  // held.
  if (s.dit->control) {
    s.dit->control.reset();
    core::memory::clearCache();
  }
  if (s.o.refine) refinePass(s);
  // The hooks come off before the transformer is handed back to the cache; the destructor then
  // repeats this without effect.
  s.dit->onFinalHidden = nullptr;
  s.dit->control.reset();
  s.models.done(Kind::dit);
  core::memory::clearCache();
  return true;
}

}  // namespace

std::string latentsFolder(const Options& o) { return o.latentsDir.value_or(o.out); }

void render(const Options& options, H3Models& models, const ProgressCallback& progress) {
  // An empty callback is replaced by one that does nothing, so the stages can call it untested.
  RenderState s(options, models, progress ? progress : [](const Progress&) {});
  const Options& o = s.o;
  if (!o.interpolateFrom) checkOptions(o);
  makeFolders(o);
  s.start = Clock::now();
  if (o.interpolateFrom) return interpolateOnly(s);

  s.shape = temporalShape(o.length);
  // One latent cell covers 16 pixels: 1280 by 720 gives 80 by 45, and a remainder is cut off.
  s.latentH = o.height / 16;
  s.latentW = o.width / 16;
  say(headerLine(s));
  encodeReferences(s);
  encodeText(s);
  noiseAndLayout(s);
  readPDD(s);
  chooseSigmas(s);
  spanWindows(s);
  budgetTokens(s);
  if (!transformer(s)) return;
  if (o.teacher) {
    say("teacher-forced, no decode; done in " + support::formatFixed(secondsSince(s.start), 1) + "s");
    return;
  }
  decodeAndFinish(s);
  say("done in " + support::formatFixed(secondsSince(s.start), 1) + "s");
}

}  // namespace velmora::H3Render

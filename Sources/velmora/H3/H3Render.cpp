#include "velmora/H3/H3Render.hpp"

#include <filesystem>

#include "H3/H3AudioDecoder.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Prompt.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3Decode.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/H3/H3PromptEncoding.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

namespace fs = std::filesystem;
using Kind = H3Models::Kind;

void makeFolders(const Options& o) {
  fs::create_directories(o.out);
  if (o.latentsDir) fs::create_directories(*o.latentsDir);
}

// Its refusals come first; the re-timing itself is not built yet.
void interpolateOnly(const Options& o) {
  if (!(o.fps > 24)) throw SmokeError("--interpolate-from needs --fps above 24");
  const fs::path folder = *o.interpolateFrom;
  if (!fs::exists(folder / "render24.mp4") && !fs::exists(folder / "render.mp4"))
    throw SmokeError("no render.mp4 in " + folder.string());
  throw h3::H3PromptError("--interpolate-from: not built yet");
}

void encodeReferences(RenderState& s) {
  s.progress(Progress::stage("references", 0));
  const auto start = Clock::now();
  core::memory::clearCache();
  core::Cancellation::check();
  stage("encoded references", start);
}

void encodeText(RenderState& s) {
  const auto routed = h3::H3Prompt::Routed::parse(s.o.prompt);
  if (routed) {
    throw h3::H3PromptError(s.o.i2vFirst
                                ? "<time> tags don't work with image to video (its refine encodes the prompt again)"
                                : "<time> tags (time-routed text) need the CUDA attention kernels");
  }
  PromptEncoding encoding;
  encoding.options = &s.o;
  encoding.audioRefs = s.refAudioLatents.size();
  encoding.memoryCap = MemoryCap::bytes();
  encoding.models = &s.models;
  encoding.progress = s.progress;
  encoding.stage = stage;
  encoding.say = say;
  auto encoded = encodePrompt(encoding, s.promptImages);
  s.context = encoded.context;
  s.tags = encoded.tags;
  if (encoding.encoderRan) {
    s.models.done(Kind::textEncoder);
    core::memory::clearCache();
  }
}

void noiseAndLayout(RenderState& s) {
  std::tie(s.noiseVideo, s.noiseAudio) = h3::H3Noise::initial(s.o.seed, s.videoShape(), s.audioShape());
  s.layout.emplace(s.context.size(0), s.shape.latentT, s.latentH, s.latentW, s.shape.audioT, s.layoutReferences(),
                   s.keyframes);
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

void transformer(RenderState& s) {
  s.progress(Progress::stage("DiT", s.o.baseLatents ? 0 : static_cast<int64_t>(s.sigmas.size()) - 1));
  TransformerHooks hooks{s};
  setupTransformer(s);
  baseLatents(s);
  if (s.dit->control) {
    s.dit->control.reset();
    core::memory::clearCache();
  }
  s.dit->onFinalHidden = nullptr;
  s.models.done(Kind::dit);
  core::memory::clearCache();
}

void decode(RenderState& s) {
  s.progress(Progress::stage("decode", 0));
  s.models.prepare("decode", 20'000'000'000, {});
  const h3::H3AudioDecoder audioDecoder(s.o.audioVAE());
  at::Tensor wave = h3::H3AudioDecoder::comfyLevel(audioDecoder.decode(s.audio)[0]);
  core::eval(wave);
  core::Cancellation::check();
  decodeVideo(s.video, s.o.vae(), s.o.out, wave, h3::H3AudioDecoder::sampleRate, s.o.keepRaw, MemoryCap::check);
}

}  // namespace

void render(const Options& options, H3Models& models, const ProgressCallback& progress) {
  RenderState s(options, models, progress ? progress : [](const Progress&) {});
  const Options& o = s.o;
  if (!o.interpolateFrom) checkOptions(o);
  makeFolders(o);
  s.start = Clock::now();
  if (o.interpolateFrom) interpolateOnly(o);

  s.shape = temporalShape(o.length);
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
  transformer(s);
  decode(s);
  say("done in " + support::formatFixed(secondsSince(s.start), 1) + "s");
}

}  // namespace velmora::H3Render

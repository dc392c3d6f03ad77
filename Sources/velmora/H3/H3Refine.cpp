// "h3-refine": the H3 render's refine pass (latent upscale, refine noise, the refine loop)
// replayed on a refine dump, each piece held against it. The loop starts from the dump's own
// upscaled latent unless --our-upscale asks for ours.
#include <algorithm>
#include <iostream>

#include "H3/H3DenoiserModel.hpp"
#include "H3/H3LatentUpscaler.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::numbered;
using Ideogram4Parity::shapeText;
using nlohmann::json;

struct RefineOptions {
  std::string dump;
  core::Int8Storage storage = core::Int8Storage::resident;
  bool ourUpscale = false;
};

// Walks the arguments once; a repeated flag overwrites the earlier value. --our-upscale stands
// alone, the other two take the next argument whatever it looks like, so "--dump --storage" reads
// "--storage" as the folder.
RefineOptions parseRefineOptions(const std::vector<std::string>& args) {
  RefineOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--our-upscale") {
      o.ourUpscale = true;
      continue;
    }
    if (flag != "--dump" && flag != "--storage") throw SmokeError("unknown flag " + flag);
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--dump") {
      o.dump = value;
    } else {
      const auto storage = core::parseStorage(value);
      if (!storage) throw SmokeError("unknown storage " + value);
      o.storage = *storage;
    }
  }
  if (o.dump.empty()) throw SmokeError("--dump <dir> is required");
  return o;
}

// Exact equality with no tolerance. Both sides are cast to float first, so a difference in dtype
// alone does not count, while a NaN on either side does.
bool same(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && at::equal(a.to(at::kFloat), b.to(at::kFloat));
}

// Rounds an odd latent side up, 45 to 46, and leaves 44 alone. The reference check and the layout
// must both use it, or they would count different grids.
int64_t even(int64_t n) { return n + (n % 2); }

// The size the refine pass upscales to: "refine_width" and "refine_height", else twice the base.
std::pair<int64_t, int64_t> refineSize(const H3DumpArgs& args) {
  // Each side falls back by itself: with only "refine_width" 1920 given and a base height of 544,
  // the result is 1920 by 1088.
  const auto side = [&](const char* refine, const char* base) {
    if (const auto given = args.optionalInteger(refine)) return *given;
    return 2 * args.integer(base);
  };
  return {side("refine_width", "width"), side("refine_height", "height")};
}

// The refine size the run gives must be the one its upscaled latent has: the upscaler would
// otherwise allocate whatever "refine_width" and "refine_height" claim.
void checkRefineSize(const at::Tensor& base, const at::Tensor& upscaled, int64_t width, int64_t height) {
  if (base.dim() < 5 || upscaled.dim() < 5)
    throw std::runtime_error("final.safetensors \"video\" and refined.safetensors \"upscaled\" need five dimensions");
  // The base sides go in as height, width and the wanted size as width, height; the answer is in
  // latent cells, comparable with the upscaled tensor's sides.
  const auto target = h3::H3LatentUpscaler::targetSize(base.size(3), base.size(4), width, height, 32);
  if (width < 1 || height < 1 || target.h != upscaled.size(3) || target.w != upscaled.size(4))
    throw std::runtime_error("run.json args refine size " + std::to_string(width) + "x" + std::to_string(height) +
                             " (\"refine_width\", \"refine_height\" or twice \"width\", \"height\") is not the size of "
                             "refined.safetensors \"upscaled\" " + shapeText(upscaled.sizes()));
}

// The input of refine call 0 held against refcall00's, when the dump has it.
void inputCheck(const Ideogram4Parity::Dump& dump, const std::vector<float>& sigmas, const at::Tensor& noise,
                const at::Tensor& start, const at::Tensor& audio, float shiftVideo, float shiftAudio) {
  const auto call = optionalFile(dump, "refcall00.safetensors");
  if (!call) return;
  if (sigmas.empty()) throw std::runtime_error("refine_noise.safetensors \"sigmas\" is empty");
  const float s = sigmas[0];
  // The noisy input is a straight mix: at s = 0.9 it is 0.9 of the noise plus 0.1 of the upscaled
  // latent.
  H3Forward::report("call 0 video input", noise.to(at::kFloat) * s + start.to(at::kFloat) * (1 - s),
                    array(*call, "x_video", "refcall00.safetensors"));
  // The floor keeps a / sa below from becoming 0 / 0 when the first sigma is 0.
  const float a = std::max(s, 1e-6f);
  // Undoes the video shift to get the unshifted time t, then applies the audio shift to it. With
  // shifts 12 and 3 and a = 0.9, t = 0.9 / 2.1 = 0.4286 and sa = 1.2857 / 1.8571 = 0.6923, so the
  // held sound is scaled by 0.9 / 0.6923 = 1.3.
  const float t = a / (shiftVideo + (1 - shiftVideo) * a);
  const float sa = shiftAudio * t / ((shiftAudio - 1) * t + 1);
  H3Forward::report("call 0 audio input (held)", audio.to(at::kFloat) * (a / sa),
                    array(*call, "x_audio", "refcall00.safetensors"));
}

}  // namespace

// Checks the sizes first, then upscales, compares the noise and builds the conditioning and
// layout. The transformer is loaded only after that, so mismatched sizes or reference rows are
// refused before the large load. Numeric differences are reported as lines and don't stop the run.
void runH3Refine(const CommandArgs& arguments) {
  const RefineOptions o = parseRefineOptions(arguments);
  const Ideogram4Parity::Dump dump(o.dump);
  const json& run = dump.run();
  const H3DumpArgs args(run);
  const float shiftVideo = static_cast<float>(args.optionalNumber("shift_video").value_or(12));
  const float shiftAudio = static_cast<float>(args.optionalNumber("shift_audio").value_or(3));
  const Arrays cond = dump.file("cond.safetensors"), condRows = dump.file("cond_rows.safetensors"),
               final = dump.file("final.safetensors"), refined = dump.file("refined.safetensors"),
               noise = dump.file("refine_noise.safetensors");
  const auto [width, height] = refineSize(args);
  // Only the refine noise follows "refine_seed"; the reference rows below are drawn with the run's
  // main seed.
  const uint64_t seed = args.optionalInteger("refine_seed") ? args.seed("refine_seed") : args.seed();

  const at::Tensor base = array(final, "video", "final.safetensors");
  const at::Tensor theirs = array(refined, "upscaled", "refined.safetensors");
  checkRefineSize(base, theirs, width, height);
  // Flattened and contiguous, because the list below is copied straight from the pointer range of
  // numel floats.
  const at::Tensor sigmaArray = array(noise, "sigmas", "refine_noise.safetensors").to(at::kFloat).reshape({-1}).contiguous();
  const std::vector<float> sigmas = H3Forward::finiteTimes(
      {sigmaArray.data_ptr<float>(), sigmaArray.data_ptr<float>() + sigmaArray.numel()}, "refine_noise.safetensors \"sigmas\"");
  const H3AttentionMode attention = attentionMode(args);
  ImageRender::Timer clock;
  at::Tensor ours;
  {
    // The upscaler lives only in this block, so it is gone before the transformer is loaded; eval
    // stays inside so that the timing covers the work.
    const h3::H3LatentUpscaler upscaler(Paths::models() + "/latent_upscale_models/h3_upscaler_lms_v0.1.safetensors");
    ours = upscaler.upscale(base, width, height, true);
    core::eval(ours);
  }
  say("upscaled " + shapeText(base.sizes()) + " -> " + shapeText(ours.sizes()) + " in " + fixed(clock.seconds(), 1) + "s");
  H3Forward::report("upscaled vs ComfyUI", ours, theirs);
  const at::Tensor start = o.ourUpscale ? ours : theirs;

  const at::Tensor audio = array(final, "audio", "final.safetensors");
  const at::Tensor noiseVideo = array(noise, "video", "refine_noise.safetensors");
  const at::Tensor noiseAudio = array(noise, "audio", "refine_noise.safetensors");
  // Our own noise is drawn only to be compared. The refine loop runs on the dump's noise, so a
  // difference in the generator can't leak into the comparison of the loop.
  const auto [ourVideo, ourAudio] = h3::H3Noise::initial(seed, start.sizes().vec(), audio.sizes().vec());
  say(std::string("refine noise: video ") + (same(ourVideo, noiseVideo) ? "identical" : "DIFFERS") + ", audio " +
      (same(ourAudio, noiseAudio) ? "identical" : "DIFFERS"));
  say("refine sigmas " + Ideogram4Parity::floatList(sigmas));

  const auto refs = referenceBlocks(run);
  const auto refineCond = optionalFile(dump, "refine_cond.safetensors");
  const Arrays& source = refineCond ? *refineCond : cond;
  const std::string sourceName = refineCond ? "refine_cond.safetensors" : "cond.safetensors";
  const at::Tensor context = array(source, "context", sourceName)[0];
  const std::vector<int> tags = tokenTags(source, sourceName);
  json keyframeList = json::object();
  if (const auto found = run.find("refine_keyframes"); found != run.end()) keyframeList["keyframe"] = *found;
  const auto keyframes = H3Forward::keyframes(keyframeList);
  // The layout reads size 4 of the video and size 3 of the sound.
  if (start.dim() < 5 || audio.dim() < 4) throw std::runtime_error("the upscaled or audio latent has too few dimensions");
  h3::H3Transformer::Conditioning conditioning;
  conditioning.textTags = tags;
  if (refineCond) {
    std::vector<at::Tensor> latents;
    // A keyframe with no latent in the dump is skipped here; checkReferenceRows is then handed the
    // row set that results.
    for (size_t k = 0; k < keyframes.size(); ++k) {
      if (const auto kf = refineCond->find("kf" + std::to_string(k) + "_latent"); kf != refineCond->end()) latents.push_back(kf->second);
    }
    conditioning.refVideoRows = h3::H3Noise::refVideoRows(latents, args.seed(), 0.999);
  } else if (const auto rows = condRows.find("video"); rows != condRows.end()) {
    conditioning.refVideoRows = rows->second;
  }
  // The sound rows come from cond_rows.safetensors in either case, as the refine conditioning
  // replaces only the text and the video rows.
  if (const auto rows = condRows.find("audio"); rows != condRows.end()) conditioning.refAudioRows = rows->second;
  H3Forward::checkReferenceRows(
      refs, keyframes, "refine_keyframes", even(start.size(3)), even(start.size(4)),
      {conditioning.refVideoRows, conditioning.refAudioRows,
       refineCond ? "refine_cond.safetensors \"kf<k>_latent\"" : "cond_rows.safetensors \"video\"",
       "cond_rows.safetensors \"audio\""});
  const h3::H3Layout layout(context.size(0), start.size(2), even(start.size(3)), even(start.size(4)), audio.size(3), refs,
                            keyframes);

  clock = {};
  h3::H3Transformer dit(Ideogram4Parity::modelPath("diffusion_models", args.text("unet")), o.storage);
  say("loaded DiT in " + fixed(clock.seconds(), 1) + "s");
  applyH3Attention(dit, attention, h3::H3VSAAvailability::attentionKernelsAvailable, std::cout);
  conditioning.text = dit.refineText(context);
  // With --our-upscale the start is not the dump's, so the call 0 video line then includes the
  // upscaler's difference.
  inputCheck(dump, sigmas, noiseVideo, start, audio, shiftVideo, shiftAudio);

  clock = {};
  h3::H3TransformerModel model(dit);
  const h3::H3Sampler sampler(shiftVideo, shiftAudio);
  const at::Tensor video = sampler.refine(model, start, audio, noiseVideo, sigmas, conditioning, layout,
                                          [&](int i, const at::Tensor& state) {
                                            // The state after step i is the input of call i + 1,
                                            // so step 0 is held against the dump of call 1; steps
                                            // whose call was not dumped print nothing.
                                            const std::string name = numbered("refcall", i + 1) + ".safetensors";
                                            const auto call = optionalFile(dump, name);
                                            if (!call) return;
                                            say("  after refine step " + std::to_string(i) + ": video cos " +
                                                fixed(H3Forward::cosine(state, array(*call, "x_video", name)), 6));
                                          });
  core::eval(video);
  // n sigmas bound n - 1 steps, so 4 sigmas give 3; the empty case is split off because the
  // unsigned size would wrap around.
  say("refined " + std::to_string(sigmas.empty() ? 0 : sigmas.size() - 1) + " steps in " + fixed(clock.seconds(), 1) +
      "s, peak " + Ideogram4Parity::peakText());
  const at::Tensor reference = array(refined, "video", "refined.safetensors");
  H3Forward::report("refined video", video, reference);
  // Compares the dump's result with the starting latent, not with ours: it gives the scale against
  // which the difference in the line above can be judged.
  H3Forward::report("refined video vs upscaled input (how much the refine changed)", reference, start);
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3RefineHelp() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const CommandHelp help{
      "usage: velmora h3-refine --dump <dir> [--storage resident|int8|packed|w8a8] [--our-upscale]\n"
      "The refine pass against a refine dump of comfy_dump.",
      {
          SharedOptions::dump("comfy_dump (its refine mode)"),
          SharedOptions::storage("resident|int8|packed|w8a8", "the DiT", "resident"),
          {"--our-upscale", "", "refine from this program's own upscaled latent instead of the dump's"},
      }};
  return help;
}
}  // namespace velmora

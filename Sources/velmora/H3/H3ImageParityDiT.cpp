// h3-image-parity's DiT stages: the model set up as the dump's run had it, the schedule and
// noise checks, the recorded calls replayed, and the sampling loop.
#include <cmath>
#include <limits>

#include "H3/H3DenoiserModel.hpp"
#include "H3/H3Image.hpp"
#include "H3/H3Layout.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3ImageParityStages.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/ReportLines.hpp"

namespace velmora::H3ImageParity {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::array;
using Ideogram4Parity::modelPath;
using Ideogram4Parity::numbered;
using Ideogram4Parity::shapeText;

// The blocks whose outputs the trace keeps, and the same ones looked up in the dump's blocks file.
const std::set<int64_t> kTracedBlocks{0, 1, 24, 49};

// The DiT with what the run put on it, the layout and the conditioning of every call.
struct Setup {
  // Filled by prepareModel and used by both stages. The layout is optional because it can't be
  // built until the context length and the noise size are known.
  std::unique_ptr<h3::H3Transformer> dit;
  Arrays noise;
  std::optional<h3::H3Layout> layout;
  h3::H3Transformer::Conditioning conditioning;
};

std::vector<int> tags(const Arrays& cond, int64_t rows) {
  const auto found = cond.find("token_tags");
  // Without recorded tags every row counts as text, which is tag 1.
  if (found == cond.end()) return std::vector<int>(static_cast<size_t>(rows), 1);
  const at::Tensor flat = found->second.to(at::kInt).reshape({-1}).contiguous();
  return {flat.data_ptr<int>(), flat.data_ptr<int>() + flat.numel()};
}

float timestep(const Arrays& call, const std::string& file) {
  const at::Tensor t = array(call, "timestep", file).to(at::kFloat).reshape({-1});
  if (t.numel() == 0) throw std::runtime_error(file + " \"timestep\" is empty");
  // The dump records timesteps at 1000 times sigma, so 750 becomes 0.75. Just the first value is
  // used, and the emptiness check above is what makes t[0] valid.
  return H3Forward::finiteTimes({t[0].item<float>()}, file + " \"timestep\"").front() / 1000.0f;
}

std::string callFile(int64_t c) { return numbered("call", c) + ".safetensors"; }

// Prints nothing when the dump has no whole-number "seq_len". A mismatch is printed and not
// thrown, so the stages still run and show its effect.
void layoutCheck(const Prepared& p, const h3::H3Layout& layout) {
  const auto& run = p.dump.run();
  const auto found = run.find("layout");
  if (found == run.end() || !found->is_object()) return;
  const auto seqLen = found->find("seq_len");
  if (seqLen == found->end() || !seqLen->is_number_integer()) return;
  const int64_t theirs = seqLen->get<int64_t>();
  say(theirs == layout.seqLen ? "  layout: " + std::to_string(layout.seqLen) + " rows, as ComfyUI's"
                              : "  layout: MISMATCH, " + std::to_string(layout.seqLen) + " rows vs " +
                                    std::to_string(theirs));
}

std::vector<float> ourSigmas(const Prepared& p, const h3::H3Transformer& dit) {
  // This schedule is fixed and needs nothing from the model; the other one is derived from the
  // grid the loaded checkpoint carries.
  if (p.pH3) return h3::H3Image::pH3Sigmas();
  const auto& grid = dit.imagePDDSigmas;
  // Without a grid (or a reference to count steps by) ours is empty, which the check reports.
  if (!grid || grid->size() < 2 || p.sigmas.empty()) return {};
  // A schedule holds one more sigma than it has steps, so 9 recorded sigmas ask for 8.
  return h3::H3Image::simpleSigmas(*grid, static_cast<int>(p.sigmas.size()) - 1);
}

// Draws the noise again from the run's seed in the recorded shapes, which tests the generator
// apart from the model.
void noiseCheck(const Prepared& p, const Arrays& noise) {
  const at::Tensor video = array(noise, "video", "noise.safetensors");
  const auto audio = noise.find("audio");
  // Without recorded audio the generator is asked for an audio tensor of no elements.
  const std::vector<int64_t> audioShape = audio == noise.end() ? std::vector<int64_t>{0} : audio->second.sizes().vec();
  const auto [ourVideo, ourAudio] = h3::H3Noise::initial(p.seed, video.sizes().vec(), audioShape);
  float largest = H3Forward::largestDifference(ourVideo, video);
  if (audio != noise.end() && audio->second.numel() > 0) {
    const float gap = H3Forward::largestDifference(ourAudio, audio->second);
    if (!(gap <= largest)) largest = gap;  // a NaN gap stays
  }
  // The match must be exact, with no tolerance. A NaN is not equal to 0, so it lands in the
  // mismatch line.
  say(largest == 0.0f ? "  noise: " + shapeText(video.sizes()) + ", identical"
                      : "  noise: MISMATCH, max difference " + support::formatFloat(largest));
}

// Loads the model and builds what both stages share, then checks the layout, schedule and noise.
// These checks print their result, so a mismatch seen here helps to explain differences in the
// stages after it.
void prepareModel(const Prepared& p, Setup& s) {
  const ImageRender::Timer clock;
  const std::string unet = p.args.text("unet");
  s.dit = std::make_unique<h3::H3Transformer>(modelPath("diffusion_models", unet), p.flags.storage);
  say(Ideogram4Parity::loadedLine(unet, p.flags.storage, clock.seconds()));
  s.noise = p.dump.file("noise.safetensors");
  const at::Tensor context = array(p.cond, "context", "cond.safetensors")[0];
  const at::Tensor video = array(s.noise, "video", "noise.safetensors");
  // Axes 3 and 4 are read for the layout below.
  if (video.dim() < 5) {
    throw std::runtime_error("noise.safetensors \"video\" " + shapeText(video.sizes()) + " has fewer than five dimensions");
  }
  const auto audio = s.noise.find("audio");
  // The audio length is on axis 3, so audio that is absent or has fewer than four axes counts as
  // length 0.
  const int64_t audioT = audio == s.noise.end() || audio->second.dim() < 4 ? 0 : audio->second.size(3);
  std::vector<h3::H3Layout::Reference> refs;
  for (const auto& latent : p.refLatents) refs.push_back(h3::H3Layout::ImageReference{latent.size(3), latent.size(4)});
  s.layout.emplace(context.size(0), 1, video.size(3), video.size(4), audioT, refs);
  if (p.pH3) {
    const std::string lora = p.args.text("lora");
    const core::LoRAFile file(modelPath("loras", lora), 1.0f, s.dit->loraTargets());
    // Applied before refineText and the forwards, so that all of them run on the model with the
    // LoRA on it.
    s.dit->applyLoRAs({file}, "p-h3-image");
    say("  lora: " + lora + " x1");
  }
  layoutCheck(p, *s.layout);
  // Refined once here from the recorded context and reused by every call, as the text doesn't
  // change from step to step.
  s.conditioning.text = s.dit->refineText(context);
  s.conditioning.textTags = tags(p.cond, context.size(0));
  s.conditioning.refVideoRows = h3::H3Noise::refVideoRows(p.refLatents, p.seed, 0.999);
  Ideogram4Parity::scheduleCheck(ourSigmas(p, *s.dit), p.sigmas, true);
  noiseCheck(p, s.noise);
}

std::vector<int64_t> replayedCalls(const Prepared& p) {
  if (const auto given = p.flags.option("call")) {
    // A given call is replayed alone: "--call 3" gives {3}. It isn't held against the length of
    // the schedule here.
    const int64_t c = OptionNumbers::integer("--call", *given);
    if (c < 0) throw std::runtime_error("--call " + *given + " is not a recorded call");
    return {c};
  }
  if (p.sigmas.empty()) throw std::runtime_error("run.json \"sigmas\" is empty: no call to replay");
  std::vector<int64_t> calls;
  // One call for each pair of neighbouring sigmas: 9 sigmas give calls 0 to 7, and a single sigma
  // gives none.
  for (int64_t c = 0; c + 2 <= static_cast<int64_t>(p.sigmas.size()); ++c) calls.push_back(c);
  return calls;
}

void traceLines(const Prepared& p, const h3::H3Transformer::Trace& trace) {
  Arrays blocks;
  try {
    blocks = p.dump.file("blocks.safetensors");
  } catch (const std::exception&) {
    // The block outputs are an optional extra, so a file that is absent or won't load ends the
    // comparison quietly instead of failing the stage.
    return;
  }
  if (blocks.count("block0_in") && trace.blockIn) H3Forward::report("block 0 in", *trace.blockIn, blocks.at("block0_in"));
  for (int64_t k : kTracedBlocks) {
    const std::string name = "block" + std::to_string(k) + "_out";
    // A block is reported only when both sides have it, so a dump with fewer blocks gives fewer
    // lines.
    if (blocks.count(name) && trace.blockOuts.count(k)) {
      H3Forward::report("block " + std::to_string(k) + " out", trace.blockOuts.at(k), blocks.at(name));
    }
  }
}

// Runs each recorded call on its recorded input, so an error in one call can't build up in the
// next.
void forwardStage(const Prepared& p, Setup& s) {
  std::vector<float> running(p.sigmas.begin(), p.sigmas.end());
  // Takes the whole recorded schedule, even when --call picks a single step out of it.
  s.dit->runningSigmas = running;
  for (int64_t c : replayedCalls(p)) {
    const std::string file = callFile(c);
    const Arrays call = p.dump.file(file);
    const float sigma = timestep(call, file);
    std::optional<h3::H3Transformer::Trace> trace;
    // Tracing is limited to call 0; the other calls pass a null trace.
    if (c == 0) trace.emplace(kTracedBlocks);
    const ImageRender::Timer clock;
    const at::Tensor x = array(call, "x_video", file);
    at::Tensor video;
    std::optional<at::Tensor> audio;
    if (p.pH3) {
      // This variant carries audio beside the video and returns both, while forwardImage takes and
      // returns video alone.
      auto out = (*s.dit)(x, array(call, "x_audio", file), sigma, 1.0f, s.conditioning, *s.layout, 1.0f, 1.0f, false,
                          trace ? &*trace : nullptr);
      video = out.first;
      audio = out.second;
    } else {
      video = s.dit->forwardImage(x, sigma, s.conditioning, *s.layout, trace ? &*trace : nullptr);
    }
    core::eval(video);
    say("call " + std::to_string(c) + " (sigma " + fixed(sigma, 6) + "): " + fixed(clock.seconds(), 2) + "s");
    if (trace) traceLines(p, *trace);
    H3Forward::report("output", video, array(call, "out_video", file));
    if (p.pH3 && audio && call.count("out_audio")) H3Forward::report("audio output", *audio, call.at("out_audio"));
  }
}

// Runs the sampler but hands it the recorded input at each step, so the step lines show the
// model's error at that step and not what has piled up before it.
at::Tensor teacherForcedERSDE(const Prepared& p, Setup& s, const std::vector<float>& sigmas) {
  if (sigmas.empty()) throw std::runtime_error("run.json \"sigmas\" is empty: nothing to sample");
  std::vector<Arrays> calls;
  // The calls are loaded up front because the callbacks index them by step, and an unreadable one
  // then fails before sampling starts. 9 sigmas load calls 0 to 7.
  for (size_t c = 0; c + 1 < sigmas.size(); ++c) calls.push_back(p.dump.file(callFile(static_cast<int64_t>(c))));
  const at::Tensor video = array(s.noise, "video", "noise.safetensors");
  const at::Tensor audio = array(s.noise, "audio", "noise.safetensors");
  // Nothing random enters through this callback: it returns zeros in the shapes of the two
  // latents, whatever the step.
  const auto zeros = [&](int) {
    return std::make_pair(at::zeros(video.sizes(), at::kFloat), at::zeros(audio.sizes(), at::kFloat));
  };
  const auto teacher = [&](int i) -> std::optional<std::pair<at::Tensor, at::Tensor>> {
    const std::string file = callFile(i);
    return std::make_pair(array(calls[i], "x_video", file), array(calls[i], "x_audio", file));
  };
  const auto onModel = [&](int i, float sigma, const at::Tensor&, const at::Tensor&, const at::Tensor& outVideo,
                           const at::Tensor&) {
    const std::string file = callFile(i);
    const float t = timestep(calls[i], file);
    // The tolerance leaves room for rounding in the division by 1000. A larger gap is named and
    // sampling goes on, though the output line after it then compares two different noise levels.
    if (std::fabs(t - sigma) > 1e-6f) {
      say("  step " + std::to_string(i) + " sigma MISMATCH: " + fixed(sigma, 6) + " vs " + fixed(t, 6));
    }
    H3Forward::report("step " + std::to_string(i) + " output", outVideo, array(calls[i], "out_video", file));
  };
  h3::H3TransformerModel model(*s.dit);
  // The sampler returns video and audio; the video alone is kept, as the final comparison has no
  // use for the other.
  at::Tensor latent =
      h3::H3Image::sampleERSDE(model, video, audio, sigmas, s.conditioning, *s.layout, zeros, teacher, onModel).first;
  say("  (teacher-forced: each step on ComfyUI's input)");
  return latent;
}

void sampleStage(const Prepared& p, Setup& s) {
  // Read before sampling, so a dump without its final latent fails before the long part.
  const Arrays final = p.dump.file("final.safetensors");
  const at::Tensor reference = array(final, "video", "final.safetensors");
  const ImageRender::Timer clock;
  const std::vector<float> sigmas(p.sigmas.begin(), p.sigmas.end());
  at::Tensor latent;
  if (p.pH3) {
    latent = teacherForcedERSDE(p, s, sigmas);
  } else {
    h3::H3TransformerModel model(*s.dit);
    // This run feeds on its own results from the first noise onward, so the gap in the final
    // latent holds the errors of all steps. The teacher-forced run above doesn't add them up in
    // this way.
    latent = h3::H3Image::sampleEuler(model, array(s.noise, "video", "noise.safetensors"), sigmas, s.conditioning,
                                      *s.layout);
  }
  core::eval(latent);
  say("sampled in " + fixed(clock.seconds(), 1) + "s");
  H3Forward::report("final latent", latent, reference);
  // Stored as "video", the key that the decode stage's --latent reads.
  if (const auto save = p.flags.option("save")) Ideogram4Parity::saveArrays(*save, {{"video", latent}});
}

}  // namespace

// Both stages work on the one prepared model. The forward stage leaves runningSigmas set on it,
// with the same recorded schedule that the sampling stage uses.
void ditStages(const Prepared& p) {
  Setup s;
  prepareModel(p, s);
  if (p.runs("forward")) forwardStage(p, s);
  if (p.runs("sample")) sampleStage(p, s);
}

}  // namespace velmora::H3ImageParity

// The refine pass of an H3 video render: the base video latents (or the VAE encoding of the
// base pass's DWD frames) upscaled to the refine size, then re-denoised over the refine schedule
// with fresh noise while the base sound is held, whole or in temporal windows.
#include <cstdlib>
#include <filesystem>

#include "H3/H3LatentUpscaler.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Sampler.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/H3/H3DWDDecode.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/H3/H3StepReports.hpp"
#include "velmora/Program/ModelFiles.hpp"

namespace velmora::H3Render {
namespace {

using core::shapeText;

std::string fixed1(double seconds) { return support::formatFixed(seconds, 1); }

// With VELMORA_DWD_REFINE_FROM=encode and a captured base pass: the VAE encoding of the frames
// the DWD head draws for it. Else the base latents.
at::Tensor startLatents(RenderState& s) {
  const char* from = std::getenv("VELMORA_DWD_REFINE_FROM");
  // Each test guards what follows: captures.at(0) would throw without an entry 0, and a null from
  // getenv can't be made into a string. Any miss falls back to the base latents.
  if (!s.dwdHead || !s.dwdCapture || !s.dwdCapture->captures.count(0) || !from || std::string(from) != "encode")
    return s.video;
  const auto& base = s.dwdCapture->captures.at(0);
  const auto t0 = Clock::now();
  std::vector<at::Tensor> frames;
  // The head is given the latent's size in time and half of its height and width, so a 44 by 80
  // latent becomes a 22 by 40 grid.
  s.dwdHead->decode(base.hidden, base.tEmb, {s.video.size(2), s.video.size(3) / 2, s.video.size(4) / 2},
                    collectFrames(frames));
  const auto t1 = Clock::now();
  const h3::H3VideoEncoder encoder(s.o.vae(), at::kHalf);
  const auto t2 = Clock::now();
  at::Tensor latents = encoder.encode(at::cat(frames, 0));
  core::eval(latents);
  const auto t3 = Clock::now();
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  say("  refine: DWD " + fixed1(seconds(t0, t1)) + "s, encoder load " + fixed1(seconds(t1, t2)) + "s, encode " +
      fixed1(seconds(t2, t3)) + "s");
  // The frames are dropped first, since clearing the cache can only return memory that no tensor
  // still holds.
  frames.clear();
  core::memory::clearCache();
  say("  refine: from the VAE encoding of the base's DWD frames " + shapeText(latents) + " (" +
      fixed1(secondsSince(t0)) + "s)");
  return latents;
}

}  // namespace

// Reads the base video and sound from the state, leaves the result in s.refined and writes it with
// the held sound. The order matters: changes to the transformer (adapter, PDD) come before the
// refineText calls here, which run on the tower as it then stands.
void refinePass(RenderState& s) {
  const Options& o = s.o;
  const auto refineSteps = static_cast<int64_t>(o.refineSigmas.size());
  s.progress(Progress::stage("refine", refineSteps - 1));
  const auto start = Clock::now();
  if (s.dwdCapture) s.dwdCapture->pass = 1;

  const at::Tensor from = startLatents(s);
  ModelFiles::require(o.upscaler);
  // The upscaler is a temporary and is gone after this statement, so once the result is evaluated
  // the cleared cache can give back its memory.
  at::Tensor upscaled = h3::H3LatentUpscaler(o.upscaler).upscale(from, s.in.refineWidth, s.in.refineHeight, true);
  core::eval(upscaled);
  core::memory::clearCache();
  stage("upscaled " + shapeText(s.video) + " -> " + shapeText(upscaled), start);

  if (o.refineMode == "plain") {
    s.dit->removeAdapter();
    say("  refine: on the plain tower (adapter off)");
  }
  // The room asked for grows with the token count: 50,000 tokens ask for 8 GB plus the fixed 4 GB,
  // 12 GB in all.
  s.models.prepare("refine", s.maxTokens * 160'000 + 4'000'000'000, {H3Models::Kind::dit});
  const auto sampling = Clock::now();
  core::memory::resetPeakMemory();

  // The layout must count the rows of the same text that conditioning.text is built from below,
  // else the token positions would not match.
  const at::Tensor& textRows = s.refineContext ? *s.refineContext : s.context;
  const h3::H3Layout layout(textRows.size(0), upscaled.size(2), upscaled.size(3), upscaled.size(4), s.shape.audioT,
                            s.layoutReferences(), s.in.refineKeyframes);
  h3::H3Transformer::Conditioning conditioning = s.conditioning();
  // The text rows in the conditioning were not made on the tower with PDD off, so they are refined
  // again once both switches are off.
  if (s.dit->pdd && !o.pddRefine) {
    s.dit->pdd->enabled = false;
    s.dit->setLoRAGroup("pdd", false);
    conditioning.text = s.dit->refineText(s.context);
    say("  refine: PDD off (plain tower, as the stock graphs)");
  }
  if (s.refineContext) {
    conditioning.text = s.dit->refineText(*s.refineContext);
    conditioning.textTags = s.refineTags;
  }
  // The refine's own latents go before the reference images, and their rows are drawn with the
  // main seed, not the refine seed. With none given, the rows from s.conditioning() stay.
  if (!s.in.refineCondLatents.empty()) {
    std::vector<at::Tensor> rows = s.in.refineCondLatents;
    rows.insert(rows.end(), s.in.refImageLatents.begin(), s.in.refImageLatents.end());
    conditioning.refVideoRows = h3::H3Noise::refVideoRows(rows, o.seed, 0.999);
  }
  // Only the video half is kept: the sound is held from the base pass, so the audio noise of the
  // pair is dropped.
  const at::Tensor noise = h3::H3Noise::initial(o.refineSeed.value_or(o.seed), upscaled.sizes().vec(),
                                                {1, 32, 2, s.shape.audioT})
                               .first;

  const h3::H3Sampler sampler(o.shiftVideo, o.shiftAudio);
  h3::H3TransformerModel model(*s.dit);
  StepReports reports(s.progress);
  reports.startPass();
  std::string name = "refined (" + std::to_string(layout.seqLen) + " tokens)";
  if (o.refineMode == "upscale") {
    say("  refine: the upscaler only, no refine steps");
    s.refined = upscaled;
  } else if (s.refineSpans) {
    // The time route is saved before the windowed loop and put back after it, so the transformer
    // leaves this branch with the route it came with.
    const auto route = s.dit->timeRoute();
    const WindowGrid grid{s.shape.latentT, s.shape.audioT, s.context.size(0), upscaled.size(3), upscaled.size(4),
                          s.layoutReferences(), route};
    const auto windows = refineWindows(grid, *s.refineSpans);
    say(refineWindowsLine(windows));
    reports.startWindows();
    std::optional<double> ramp;
    if (o.windowRamp) ramp = o.windowRamp->video;
    s.refined = sampler.refineWindowed(model, upscaled, s.audio, noise, o.refineSigmas, conditioning, windows, ramp,
                                       s.snapCuts, reports.window(), reports.refineStep(refineSteps));
    s.dit->setTimeRoute(route);
    name = "refined in " + std::to_string(windows.size()) + " windows";
  } else {
    s.refined = sampler.refine(model, upscaled, s.audio, noise, o.refineSigmas, conditioning, layout,
                               reports.refineStep(refineSteps));
  }
  // Cancellation and the finite check come before the save, so a cancelled pass writes no latents
  // file.
  core::Cancellation::check();
  core::eval(*s.refined);
  core::checkFinite(*s.refined, "refine");
  stage(name, sampling);
  core::saveSafeTensors(std::filesystem::path(latentsFolder(o)) / "refined_latents.safetensors",
                        {{"video", *s.refined}, {"audio", s.audio}});
}

}  // namespace velmora::H3Render

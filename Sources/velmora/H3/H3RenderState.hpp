#pragma once
// What an H3 video render carries from stage to stage, and the stages that live outside the
// render's own sequence (H3Render.cpp): the checks before any model, the schedule, the token
// budget and base sampling.
#include <ATen/ATen.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3DWDHead.hpp"
#include "H3/H3Layout.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "velmora/H3/H3DWDCapture.hpp"
#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3RenderInputs.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/H3/H3RenderStage.hpp"
#include "velmora/H3/H3RenderWindows.hpp"
#include "velmora/H3/H3TemporalShape.hpp"

namespace velmora::H3Render {

struct RenderState {
  RenderState(const Options& options, H3Models& models, ProgressCallback progress)
      : o(options), models(models), progress(std::move(progress)) {}

  const Options o;  // copied once; nothing writes it afterwards
  H3Models& models;
  const ProgressCallback progress;
  Clock::time_point start = Clock::now();

  TemporalShape shape;
  int64_t latentH = 0, latentW = 0;
  ConditioningInputs in;  // the references and guides, their latents and keyframes
  at::Tensor context;
  std::vector<int> tags;
  std::optional<at::Tensor> refineContext;  // image to video with refine: the refine size's encoding
  std::vector<int> refineTags;
  at::Tensor noiseVideo, noiseAudio;
  std::optional<h3::H3Layout> layout;
  std::optional<core::LoRAFile> pddFile;
  std::shared_ptr<h3::H3PDD> pdd;
  std::vector<float> sigmas;
  std::optional<WindowSpan> windowSpans, refineSpans;
  std::vector<double> snapCuts;  // no input fills it; the window cuts and samplers take it
  int64_t maxTokens = 0;
  std::shared_ptr<h3::H3Transformer> dit;
  std::unique_ptr<h3::H3DWDHead> dwdHead;
  std::shared_ptr<DWDCapture> dwdCapture;  // the last step of each pass, for the DWD head
  bool textCaptureOnly = false;             // the shared-text capture ended the render
  // Whether the INT8 attention serves here (the process's check; tests replace it).
  std::function<bool()> attentionKernelsAvailable;
  at::Tensor resolvedContext;
  std::optional<at::Tensor> refVideoRows, refAudioRows;
  at::Tensor video, audio;
  std::optional<at::Tensor> refined;

  std::vector<int64_t> videoShape() const { return {1, 24, shape.latentT, latentH, latentW}; }
  std::vector<int64_t> audioShape() const { return {1, 32, 2, shape.audioT}; }
  std::vector<h3::H3Layout::Reference> layoutReferences() const;
  h3::H3Transformer::Conditioning conditioning() const;
};

// Before any folder or model: plain numbers that are not finite, clips whose sizes overflow the
// counts they need, values the render cannot use and files of the wrong shape.
void checkOptions(const Options& o);
// The values the parser takes but the render cannot use (counts past the sampler's, shifts,
// frame rates, refine sigmas, ramps wider than the windows' overlap) and the files the render
// would read too late to refuse cheaply (earlier latents of another clip, the FILM model).
void refuseUnusableValues(const Options& o);
// The schedule of --scheduler and --steps.
std::vector<float> namedSchedule(const Options& o);
// The header line "h3: WxH, …".
std::string headerLine(const RenderState& s);
// The PDD file and head bank of --pdd, the sigma schedule, the window spans with their checks,
// and the token budget.
void readPDD(RenderState& s);
void chooseSigmas(RenderState& s);
void spanWindows(RenderState& s);
void budgetTokens(RenderState& s);
// The transformer through the model cache, fitted for this render; the refined text and the
// reference rows.
void setupTransformer(RenderState& s);
// The base latents: from --base-latents, windowed or whole-clip sampling, or the low-rank
// sweep; sampled latents go to latents.safetensors.
void baseLatents(RenderState& s);
// The base video upscaled and, unless --refine-mode upscale, refined; refined_latents.safetensors.
void refinePass(RenderState& s);
// The folder latents files go to.
std::string latentsFolder(const Options& o);

}  // namespace velmora::H3Render

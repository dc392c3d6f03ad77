// The transformer stage of an H3 video render: room for it, the load through the model cache,
// what an earlier render left taken off, this render's adapter (with the DWD capture), control
// run, LoRAs, PDD, time switches and attention put on, then the refined text (through the
// shared-text diagnostic) and the reference rows.
#include <filesystem>
#include <sstream>

#include "H3/H3Adapter.hpp"
#include "H3/H3DWDHead.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3RenderAttention.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"
#include "velmora/H3/H3RenderPoses.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/H3/H3SharedText.hpp"
#include "velmora/H3/H3TimeSwitches.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/MemoryRules.hpp"

namespace velmora::H3Render {
namespace {

using Kind = H3Models::Kind;

// The INT8 attention takes no window-clock rotation, so every forward of such a route would fail.
void refuseWindowClocksWithChunks(const RenderState& s, const h3::Environment& environment) {
  const auto lvsa = environment.find("VELMORA_LVSA_ROPE"), chunk = environment.find("VELMORA_CHUNK");
  if (lvsa == environment.end() || lvsa->second != "1" || chunk == environment.end()) return;
  if (chunkRoute(chunk->second, s.shape.frames, s.context.size(0)))
    throw h3::H3PromptError(
        "VELMORA_LVSA_ROPE=1 with VELMORA_CHUNK: the INT8 attention has no window-clock rotation; unset one of them");
}

void applyAdapter(RenderState& s) {
  const auto start = Clock::now();
  const h3::H3RadivUroAdapter adapter(s.o.adapter->path, s.o.adapter->strength);
  s.dit->applyAdapter(adapter, s.o.storage);
  say("  adapter " + fileName(adapter.path) + ": " + std::to_string(adapter.replacedLinears().size()) +
      " replaced linears, " + std::to_string(adapter.lora.factors.size()) + " LoRA modules" +
      (adapter.hasDWD() ? ", DWD head" : "") + " (" + support::formatFixed(secondsSince(start), 1) + "s)");
  if (!s.o.dwd) return;
  s.dwdHead = adapter.dwdHead();
  if (!s.dwdHead) throw h3::H3PromptError("--dwd on: " + fileName(adapter.path) + " has no DWD head");
  // A head made for another tower would fail only once the whole base pass has run.
  const int64_t hidden = s.dit->config.hidden, time = s.dit->embeddingWidth;
  if (s.dwdHead->hiddenWidth() != hidden || s.dwdHead->timeWidth() != time)
    throw h3::H3PromptError("--adapter " + adapter.path + ": its DWD head reads " +
                            std::to_string(s.dwdHead->hiddenWidth()) + "-wide hidden states and a " +
                            std::to_string(s.dwdHead->timeWidth()) + "-wide time embedding; the tower " +
                            fileName(s.o.unet()) + " gives " + std::to_string(hidden) + " and " +
                            std::to_string(time));
  s.dwdCapture = std::make_shared<DWDCapture>(s.sigmas, s.o.refineSigmas, s.o.refineMode);
  s.dit->onFinalHidden = [capture = s.dwdCapture](float sigma, const at::Tensor& hidden, const at::Tensor& tEmb) {
    (*capture)(sigma, hidden, tEmb);
  };
}

// The working memory: 160,000 bytes a token of the longest sequence and 4 GB; with pose control
// at least the patch, 200,000 bytes a token of the base sequence and 4 GB.
int64_t workingNeed(const RenderState& s) {
  const int64_t working = s.maxTokens * 160'000 + 4'000'000'000;
  if (!s.in.controlRows) return working;
  const int64_t tokens = s.layout->seqLen;
  return std::max(working, fileBytes(*s.o.control) + tokens * 40'000 + tokens * 160'000 + 4'000'000'000);
}

// The refined text, shared with another render when the diagnostic's switches say so.
void resolveText(RenderState& s, const h3::Environment& environment) {
  if (H3SharedText::active(environment) && (s.o.refine || s.o.window))
    throw SmokeError("shared text diagnostic supports unwindowed base only");
  s.resolvedContext = H3SharedText::resolve(
      s.context, s.tags, s.dit->config.hidden, environment, [&] { return s.dit->refineText(s.context); }, say);
  auto captureOnly = environment.find("VELMORA_H3_TEXT_CAPTURE_ONLY");
  if (captureOnly != environment.end() && captureOnly->second == "1") {
    say("shared text capture complete; no main diffusion blocks executed");
    s.textCaptureOnly = true;
  }
}

void setAttention(RenderState& s) {
  const H3AttentionMode mode{s.o.attention, s.o.vsaKeep, s.o.vsaStart, s.o.denseAttention};
  const auto available =
      s.attentionKernelsAvailable ? s.attentionKernelsAvailable : h3::H3VSAAvailability::attentionKernelsAvailable;
  std::ostringstream note;
  applyH3Attention(*s.dit, mode, available, note);
  std::string line;
  for (std::istringstream lines(note.str()); std::getline(lines, line);) say(line);
}

}  // namespace

void setupTransformer(RenderState& s) {
  const Options& o = s.o;
  const h3::Environment environment = h3::processEnvironment();
  refuseWindowClocksWithChunks(s, environment);
  s.models.prepare("DiT", s.models.loadBytes(Kind::dit, o.unet(), o.storage, o.svdPlan) + workingNeed(s),
                   {Kind::dit});
  const auto start = Clock::now();
  std::optional<core::LowRankPlan> plan;
  if (o.svdPlan) {
    plan = core::LowRankPlan::read(*o.svdPlan);
    say("  low-rank: " + std::to_string(plan->layers.size()) + " linears from " + plan->factors);
  }
  auto loaded = std::dynamic_pointer_cast<H3DiT>(s.models.dit(o.unet(), o.storage, plan ? &*plan : nullptr));
  if (!loaded) throw SmokeError(o.unet() + ": not an H3 transformer");
  s.dit = loaded->model;
  s.dit->removeLoRAGroup("user");
  s.dit->removeAdapter();
  if (o.adapter) applyAdapter(s);
  if (s.in.controlRows) attachControl(o, *s.dit, *s.in.controlRows, say);
  applyUserLoRAs(o.loras, *s.dit);
  attachPDD(s.pdd, s.pddFile, *s.dit, o.pddCheck);
  applyTimeSwitches(*s.dit, environment, s.shape.frames, s.context.size(0), say);
  s.dit->firstBlockCache = o.firstBlockCache;
  setAttention(s);
  stage("loaded DiT (" + std::string(core::storageName(o.storage)) + ")", start);
  core::memory::clearCache();
  say("  resident after load: " + gb(static_cast<double>(core::memory::activeMemory())));
  core::memory::resetPeakMemory();
  resolveText(s, environment);
  if (s.textCaptureOnly) return;
  std::vector<at::Tensor> videoRefs = s.in.condLatents, audioRefs = s.in.condAudioLatents;
  videoRefs.insert(videoRefs.end(), s.in.refImageLatents.begin(), s.in.refImageLatents.end());
  audioRefs.insert(audioRefs.end(), s.in.refAudioLatents.begin(), s.in.refAudioLatents.end());
  s.refVideoRows = h3::H3Noise::refVideoRows(videoRefs, o.seed, 0.999);
  s.refAudioRows = h3::H3Noise::refAudioRows(audioRefs, o.seed, 1.0);
}

}  // namespace velmora::H3Render

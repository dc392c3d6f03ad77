// The transformer stage of an H3 video render: room for it, the load through the model cache,
// what an earlier render left taken off, this render's adapter (with the DWD capture), control
// run, LoRAs, PDD, attention and time switches put on, then the refined text (through the
// shared-text diagnostic) and the reference rows.
#include <filesystem>
#include <sstream>

#include "H3/H3Adapter.hpp"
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
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/MemoryRules.hpp"

namespace velmora::H3Render {
namespace {

using Kind = H3Models::Kind;

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The INT8 attention takes no window-clock rotation, so every forward of such a route would fail.
void refuseWindowClocksWithChunks(const RenderState& s, const h3::Environment& environment) {
  const auto lvsa = environment.find("VELMORA_LVSA_ROPE"), chunk = environment.find("VELMORA_CHUNK");
  if (lvsa == environment.end() || lvsa->second != "1" || chunk == environment.end()) return;
  if (chunkRoute(chunk->second, s.shape.frames, s.context.size(0)))
    throw h3::H3PromptError(
        "VELMORA_LVSA_ROPE=1 with VELMORA_CHUNK: the INT8 attention has no window-clock rotation; unset one of them");
}

// The load plus 160,000 bytes a token of the longest sequence and 4 GB; pose control adds its
// patch and 40,000 bytes a token of the base sequence.
int64_t need(const RenderState& s) {
  int64_t work = s.maxTokens * 160'000 + 4'000'000'000;
  if (s.controlRows) {
    const int64_t tokens = s.layout->seqLen;
    work = std::max(work, fileBytes(*s.o.control) + tokens * 40'000 + tokens * 160'000 + 4'000'000'000);
  }
  return s.models.loadBytes(Kind::dit, s.o.unet(), s.o.storage, s.o.svdPlan) + work;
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
  s.dwdCaptures = std::make_shared<DWDCapture>(s.sigmas, s.o.refineSigmas, s.o.refineMode);
  s.dit->onFinalHidden = [captures = s.dwdCaptures](float sigma, const at::Tensor& hidden, const at::Tensor& tEmb) {
    (*captures)(sigma, hidden, tEmb);
  };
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

void resolveText(RenderState& s, const h3::Environment& environment) {
  if (H3SharedText::active(environment) && (s.o.refine || s.o.window))
    throw SmokeError("shared text diagnostic supports unwindowed base only");
  s.resolvedContext = H3SharedText::resolve(s.context, s.tags, s.dit->config.hidden, environment,
                                            [&] { return s.dit->refineText(s.context); }, say);
  const auto captureOnly = environment.find("VELMORA_H3_TEXT_CAPTURE_ONLY");
  if (captureOnly != environment.end() && captureOnly->second == "1") {
    say("shared text capture complete; no main diffusion blocks executed");
    s.textCaptureOnly = true;
  }
}

}  // namespace

void setupTransformer(RenderState& s) {
  const Options& o = s.o;
  const h3::Environment environment = h3::processEnvironment();
  refuseWindowClocksWithChunks(s, environment);
  s.models.prepare("DiT", need(s), {Kind::dit});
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
  if (s.controlRows) attachControl(o, *s.dit, *s.controlRows, say);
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
  std::vector<at::Tensor> videoRefs = s.condLatents, audioRefs = s.condAudioLatents;
  videoRefs.insert(videoRefs.end(), s.refImageLatents.begin(), s.refImageLatents.end());
  audioRefs.insert(audioRefs.end(), s.refAudioLatents.begin(), s.refAudioLatents.end());
  s.refVideoRows = h3::H3Noise::refVideoRows(videoRefs, o.seed, 0.999);
  s.refAudioRows = h3::H3Noise::refAudioRows(audioRefs, o.seed, 1.0);
}

}  // namespace velmora::H3Render

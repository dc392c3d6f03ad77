// The transformer stage of an H3 video render: room for it, the load through the model cache,
// what an earlier render left taken off, this render's adapter, LoRAs, PDD, attention and time
// switches put on, then the refined text and the reference rows.
#include <filesystem>
#include <sstream>

#include "H3/H3Adapter.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/LowRankPlan.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3RenderAttention.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/H3/H3TimeSwitches.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

using Kind = H3Models::Kind;

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

void applyAdapter(RenderState& s) {
  const auto start = Clock::now();
  const h3::H3RadivUroAdapter adapter(s.o.adapter->path, s.o.adapter->strength);
  s.dit->applyAdapter(adapter, s.o.storage);
  say("  adapter " + fileName(adapter.path) + ": " + std::to_string(adapter.replacedLinears().size()) +
      " replaced linears, " + std::to_string(adapter.lora.factors.size()) + " LoRA modules" +
      (adapter.hasDWD() ? ", DWD head" : "") + " (" + support::formatFixed(secondsSince(start), 1) + "s)");
}

void setAttention(RenderState& s) {
  const H3AttentionMode mode{s.o.attention, s.o.vsaKeep, s.o.vsaStart, s.o.denseAttention};
  std::ostringstream note;
  applyH3Attention(*s.dit, mode, h3::H3VSAAvailability::attentionKernelsAvailable, note);
  std::string line;
  for (std::istringstream lines(note.str()); std::getline(lines, line);) say(line);
}

}  // namespace

void setupTransformer(RenderState& s) {
  const Options& o = s.o;
  const int64_t need = s.models.loadBytes(Kind::dit, o.unet(), o.storage, o.svdPlan) + s.maxTokens * 160'000 +
                       4'000'000'000;
  s.models.prepare("DiT", need, {Kind::dit});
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
  applyUserLoRAs(o.loras, *s.dit);
  attachPDD(s.pdd, s.pddFile, *s.dit, o.pddCheck);
  setAttention(s);
  applyTimeSwitches(*s.dit, h3::processEnvironment(), s.shape.frames, s.context.size(0), say);
  s.dit->firstBlockCache = o.firstBlockCache;
  stage("loaded DiT (" + std::string(core::storageName(o.storage)) + ")", start);
  core::memory::clearCache();
  say("  resident after load: " + gb(static_cast<double>(core::memory::activeMemory())));
  core::memory::resetPeakMemory();
  s.resolvedContext = s.dit->refineText(s.context);
  std::vector<at::Tensor> videoRefs = s.condLatents, audioRefs = s.condAudioLatents;
  videoRefs.insert(videoRefs.end(), s.refImageLatents.begin(), s.refImageLatents.end());
  audioRefs.insert(audioRefs.end(), s.refAudioLatents.begin(), s.refAudioLatents.end());
  s.refVideoRows = h3::H3Noise::refVideoRows(videoRefs, o.seed, 0.999);
  s.refAudioRows = h3::H3Noise::refAudioRows(audioRefs, o.seed, 1.0);
}

}  // namespace velmora::H3Render

/*
 * Turns three environment values into attention settings on a transformer before a render.
 * chunkRoute parses the chunk text into a route and the line that announces it, without touching a
 * model. applyTimeSwitches installs that route first, then the rotary scale and the window clocks,
 * because the conflict check needs to see the route already on the model. Lines are printed
 * through the caller's say function.
 */
#include "velmora/H3/H3TimeSwitches.hpp"

#include <cmath>
#include <limits>

#include "H3/H3Prompt.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"

namespace velmora::H3Render {
namespace {

// Null means the name is absent; a name set to empty text still gives a pointer. The pointer
// refers into the map, so it must not outlive it.
const std::string* lookup(const h3::Environment& environment, const char* name) {
  auto found = environment.find(name);
  return found == environment.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<ChunkRoute> chunkRoute(const std::string& text, int64_t frames, int64_t textRows) {
  std::vector<double> v;
  size_t begin = 0;
  // Empty parts are skipped and leave no gap, so "2,,1" yields {2, 1} and the 1 becomes the
  // radius, not the anchor.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) {
      const std::string part = text.substr(begin, end - begin);
      // A part that names no finite number ("nan", "inf") is refused below rather than skipped.
      if (auto value = support::parseDecimal(part)) v.push_back(*value);
      else if (support::isNonFiniteNumber(part)) v.push_back(std::numeric_limits<double>::quiet_NaN());
    }
    begin = end + 1;
  }
  // A NaN in first place passes this test, since comparing it with 0 is false, and is then refused
  // by the limit check.
  if (v.empty() || v[0] <= 0) return std::nullopt;
  // Counts past 2^53 chunks or frames mean nothing for a clip, and would not fit the integers.
  const double limit = 0x1p53;
  const double seconds = v[0];
  // Rounds up so that the last, shorter chunk counts too: 107 frames are about 4.46 s, which at 2
  // s a chunk makes 3 chunks.
  const double count = std::ceil(static_cast<double>(frames) / 24 / seconds);
  const double radius = v.size() >= 2 ? std::trunc(v[1]) : 1;
  const double anchor = v.size() >= 3 ? std::trunc(v[2]) : 0;
  for (double n : {count, radius, anchor}) {
    // Written as a negated less-than so that NaN fails as well. It must come before the casts
    // below, as converting an out-of-range double to an integer is undefined.
    if (!(std::fabs(n) < limit)) {
      throw h3::H3PromptError("VELMORA_CHUNK=" + text + ": chunk counts, radius and anchor must be finite numbers"
                              " of a clip's size");
    }
  }
  h3::H3VSARoute::Chunk chunk{seconds, static_cast<int64_t>(radius), static_cast<int64_t>(count),
                              static_cast<int64_t>(anchor)};
  h3::H3VSARoute route(std::vector<int32_t>(static_cast<size_t>(textRows), 0), {}, std::nullopt, false, chunk);
  std::string line = "  chunked attention: " + std::to_string(chunk.count) + " chunks of " +
                     support::formatDouble(seconds) + " s, each sees +-" + std::to_string(chunk.radius);
  if (chunk.anchor >= 1) line += " and the first " + std::to_string(chunk.anchor);
  return ChunkRoute{std::move(route), line + " (VELMORA_CHUNK)"};
}

void applyTimeSwitches(h3::H3Transformer& model, const h3::Environment& environment, int64_t frames,
                       int64_t textRows, const std::function<void(const std::string&)>& say) {
  if (const auto* chunk = lookup(environment, "VELMORA_CHUNK")) {
    if (auto route = chunkRoute(*chunk, frames, textRows)) {
      model.setTimeRoute(std::move(route->route));
      say(route->line);
    }
  }
  std::optional<float> slow;
  if (const auto* text = lookup(environment, "VELMORA_ROPE_SLOW_T")) slow = support::parseFloat(*text);
  // Assigned even when the switch is absent or doesn't parse, so a scale set for an earlier render
  // doesn't stay on the model.
  model.ropeSlowTimeScale = slow;
  const auto* lvsa = lookup(environment, "VELMORA_LVSA_ROPE");
  model.lvsaRope = lvsa && *lvsa == "1";
  // Window clocks rotate the keys of a chunked route, whose bands only the INT8 attention runs,
  // and that attention takes no rotation: every forward would fail at its first block.
  if (model.lvsaRope && model.timeRoute() && model.timeRoute()->chunk) {
    // Cleared before throwing, so a model that is kept after the error doesn't carry the flag into
    // its next use.
    model.lvsaRope = false;
    throw h3::H3PromptError("VELMORA_LVSA_ROPE=1 doesn't run with VELMORA_CHUNK: the chunked attention takes no "
                            "window-clock rotation");
  }
  if (model.lvsaRope) say("  one sequence with window clocks for the global keys (VELMORA_LVSA_ROPE)");
  if (slow) {
    say("  RoPE: time frequencies with periods over 15 s scaled by " + support::formatFloat(*slow) +
        " (VELMORA_ROPE_SLOW_T)");
  }
}

}  // namespace velmora::H3Render

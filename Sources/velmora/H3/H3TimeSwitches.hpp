#pragma once
// Three environment switches that shape an H3 transformer's attention in time for one render:
// VELMORA_CHUNK (chunked attention: "seconds[,radius[,anchor]]"), VELMORA_LVSA_ROPE (window
// clocks for the global keys) and VELMORA_ROPE_SLOW_T (slower rotary time frequencies).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "H3/H3ForwardRepeat.hpp"
#include "H3/H3VSARoute.hpp"

namespace h3 {
class H3Transformer;
}

namespace velmora::H3Render {

struct ChunkRoute {
  h3::H3VSARoute route;
  std::string line;  // "  chunked attention: …"
};

// The chunk route of VELMORA_CHUNK's text for a clip of `frames` frames and a prompt context
// of `textRows` rows; none when the value asks for no chunking. Throws H3PromptError for values
// past what the chunk counts hold.
std::optional<ChunkRoute> chunkRoute(const std::string& text, int64_t frames, int64_t textRows);

// Sets the chunk route (when VELMORA_CHUNK asks for one), lvsaRope and ropeSlowTimeScale from
// the environment, printing each switch's line: chunks, window clocks, RoPE. Window clocks with
// a chunk route throw H3PromptError before any forward.
void applyTimeSwitches(h3::H3Transformer& model, const h3::Environment& environment, int64_t frames,
                       int64_t textRows, const std::function<void(const std::string&)>& say);

}  // namespace velmora::H3Render

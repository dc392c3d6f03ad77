#pragma once
// Agreement figures of a parity command: one report line per compared stage.

#include <ATen/ATen.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3Layout.hpp"

namespace velmora::H3Forward {

// "  <name>: rel max err %.3e, cosine %.6f", or "  <name>: shape mismatch [a] vs [b]" when the
// element counts differ. `result` is the system's array, `reference` the dump's.
std::string reportLine(const std::string& name, const at::Tensor& result,
                       const at::Tensor& reference);
// Prints reportLine to standard output.
void report(const std::string& name, const at::Tensor& result, const at::Tensor& reference);
// dot / (|a| |b| + 1e-30) in float32, not clamped.
float cosine(const at::Tensor& a, const at::Tensor& b);
// The keyframes of a dump's run.json, in its order: none without a "keyframe" list of objects;
// an entry without an integer "frame_index" or a "latent_shape" of three or more integers
// (batch, channels, frames, ...) is refused naming it.
std::vector<h3::H3Layout::Keyframe> keyframes(const nlohmann::json& run);

}  // namespace velmora::H3Forward

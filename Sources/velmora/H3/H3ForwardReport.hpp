#pragma once
// Agreement figures of a parity command: one report line per compared stage.

#include <ATen/ATen.h>

#include <optional>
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
// The figures every comparison prints beside its report line. A NaN or an infinity on one side
// where the other is finite never reads as agreement: the figure comes out NaN or infinite.
//
// The largest |a - b| in float32 (NaN when a difference is NaN).
float largestDifference(const at::Tensor& a, const at::Tensor& b);
// The largest |a[i] - b[i]| over the pairs the two lists share, +infinity with none, NaN when a
// pair holds NaN.
double largestDifference(const std::vector<float>& a, const std::vector<float>& b);
// 10 log10(peak² / mse): +infinity only for an mse of exactly 0, NaN for a NaN one.
double psnr(double mse, double peak = 1);
// result - reference in float32, element by element in row-major order as the report line
// holds them (flat), or none when the element counts differ: the report line has printed the
// shape mismatch then, and the command goes on to its outputs.
std::optional<at::Tensor> difference(const at::Tensor& result, const at::Tensor& reference);
// A dump's times (sigmas, timesteps) as they are, or an error naming `what` and the first value
// that is not finite: such a value would reach the time tables as an index.
const std::vector<float>& finiteTimes(const std::vector<float>& values, const std::string& what);

// The reference rows a dump's "ref_blocks" and keyframes describe beside a clip of latentH x
// latentW latent cells, held against the rows the dump gives for them (none when absent) before
// any layout is made of them: a size the dump's JSON claims is never allocated on trust. The
// sources name where each set of rows comes from, for the refusal.
struct ReferenceRows {
  std::optional<at::Tensor> video, audio;
  std::string videoSource, audioSource;
};
void checkReferenceRows(const std::vector<h3::H3Layout::Reference>& refs,
                        const std::vector<h3::H3Layout::Keyframe>& keyframes, const std::string& keyframeKey,
                        int64_t latentH, int64_t latentW, const ReferenceRows& rows);

// The keyframes of a dump's run.json, in its order: none without a "keyframe" list of objects;
// an entry without an integer "frame_index" or a "latent_shape" of three or more integers of 0
// or more (batch, channels, frames, ...) is refused naming it.
std::vector<h3::H3Layout::Keyframe> keyframes(const nlohmann::json& run);

}  // namespace velmora::H3Forward

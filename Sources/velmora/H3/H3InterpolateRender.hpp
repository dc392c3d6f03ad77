#pragma once
// Raises a finished 24 fps H3 run folder to a higher frame rate with FILM: its raw frames and
// audio.wav become render.mp4 at the new rate, and the 24 fps clip is kept as render24.mp4.
#include <cstdint>
#include <string>

#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora::H3Render {

// width, height and frames describe <dir>/video.u8 as its decode wrote it. Throws FILM's and
// the moves' errors; a missing render.mp4 fails the first move. `model` is the FILM checkpoint,
// the interpolate command's default when empty. Reports stage "interpolate" and its frames.
void interpolateRender(const std::string& dir, int64_t width, int64_t height, int64_t frames, double fps,
                       bool keepRaw, const std::string& model = {}, const ProgressCallback& progress = {});

}  // namespace velmora::H3Render

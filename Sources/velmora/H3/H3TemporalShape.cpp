/*
 * Converts between video frames, latent frames and audio latent positions, and rounds a requested
 * length up to a clip the grid holds.
 */
#include "velmora/H3/H3TemporalShape.hpp"

#include <cmath>

namespace velmora::H3Render {

namespace TimeGrid {

int64_t latentFrames(int64_t frames) { return frames < 6 ? 2 : (frames - 5) / 17 * 5 + 2; }

int64_t framesOfLatents(int64_t latents) { return (latents - 2) / 5 * 17 + 5; }

int64_t videoFrame(int64_t t) { return t / 5 * 17; }

double seconds(int64_t t) { return static_cast<double>(videoFrame(t)) / 24; }

int64_t audioPosition(int64_t t) { return static_cast<int64_t>(std::round(seconds(t) * 40)); }

int64_t audioLength(int64_t frames) {
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(frames) / 24 * 40));
}

}  // namespace TimeGrid

TemporalShape temporalShape(int64_t frames) {
  if (frames < 5) return {5, 2, TimeGrid::audioLength(5)};
  // Adds 0 to 16 frames: for 100, 100 % 17 is 15 and 22 - 15 is 7, giving 107 frames and 32 latent
  // frames.
  const int64_t f = frames + (22 - frames % 17) % 17;
  return {f, TimeGrid::latentFrames(f), TimeGrid::audioLength(f)};
}

}  // namespace velmora::H3Render

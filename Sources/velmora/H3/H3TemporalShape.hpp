#pragma once
// The time grid of an H3 video render: 24 video frames a second, 17 frames for every 5 latent
// frames after a 2-frame lead (so 17k + 5 frames are 5k + 2 latent frames), and 40 audio
// latent frames a second. Integer divisions truncate toward zero.
#include <cstdint>

namespace velmora::H3Render {

struct TemporalShape {
  int64_t frames = 0, latentT = 0, audioT = 0;
  bool operator==(const TemporalShape&) const = default;
};

// The clip for `frames` asked for: rounded up to the next 17k + 5 (at least 5).
TemporalShape temporalShape(int64_t frames);

namespace TimeGrid {
// Latent frames of a valid frame count: 2 below 6, else (f − 5)/17·5 + 2.
int64_t latentFrames(int64_t frames);
// Frames of c latent frames: (c − 2)/5·17 + 5.
int64_t framesOfLatents(int64_t latents);
// The video frame and the seconds at latent position t.
int64_t videoFrame(int64_t t);
double seconds(int64_t t);
// The audio latent position of latent position t (rounded half away from zero).
int64_t audioPosition(int64_t t);
// Audio latent frames of a frame count (rounded half to even).
int64_t audioLength(int64_t frames);
}  // namespace TimeGrid

}  // namespace velmora::H3Render

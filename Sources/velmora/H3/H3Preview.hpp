#pragma once
// The live preview of a running H3 render: the current estimate of the clip through the tiny
// preview decoder into a small H.264 preview.mp4 (at most 384 pixels on its longer side, 192
// frames, 24 fps, CRF 30, fast start), encoded beside it by the shared video writer and renamed
// into place whole.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace at {
class Tensor;
}
namespace h3 {
class H3PreviewDecoder;
}

namespace velmora::H3Preview {

struct Size {
  int64_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Written {
  int64_t width = 0, height = 0, frames = 0;
};

// The preview's size for decoded frames of width x height: unchanged below 385 pixels on the
// longer side, else scaled so that side becomes 384, each side even and at least 2.
Size size(int64_t width, int64_t height);

// ffmpeg's arguments for native frames of `native` scaled to `out`, written to `output` (last).
std::vector<std::string> arguments(Size native, Size out, const std::string& output);

// latent [1, 24, T, h, w]. Each decoded chunk [F, H, W, 3] goes to onFrames first when given.
// Throws the decoder's, the pipe's and the start's errors, and SmokeErrors for a failed ffmpeg
// or move; no temporary is left behind.
Written write(const at::Tensor& latent, const h3::H3PreviewDecoder& decoder, const std::string& path,
              const std::function<void(const at::Tensor&)>& onFrames = {});

}  // namespace velmora::H3Preview

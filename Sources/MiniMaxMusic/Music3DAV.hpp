#pragma once
// The Music 3 audio decoder: 2 × 64-channel latents to a stereo waveform at 44,100 Hz, 512
// samples per latent frame, through weight-normalised convolutions and snake activations,
// decoded in cross-faded tiles so that memory does not grow with the song.
#include <ATen/ATen.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "VelmoraCore/UnitProgress.hpp"

namespace music3 {

class Music3DAV {
 public:
  static constexpr int64_t sampleRate = 44100;
  static constexpr int64_t hop = 512;

  // Weights in the engine's channels-first layout: [out, in, kernel] for a convolution,
  // [in, out, kernel] for a transposed one.
  struct Conv {
    at::Tensor w, b;
    int64_t dilation = 1, padding = 0, stride = 1;
    bool transposed = false;
  };
  struct Op;
  struct Snake {
    at::Tensor alpha;  // [1, C, 1]
  };
  struct Residual {
    std::vector<Op> ops;
  };
  struct Tanh {};
  struct Op {
    std::variant<Snake, Conv, Residual, Tanh> value;
  };
  using Progress = core::UnitProgress;

  explicit Music3DAV(const std::string& checkpointPath);

  at::Tensor inProjW, inProjB;  // [C, 64], [C]
  std::vector<Op> ops;

  // latents [128, L] -> [2, L * 512] float32.
  at::Tensor decode(const at::Tensor& latents) const;
  at::Tensor decodeTiled(const at::Tensor& latents, int64_t tile, int64_t overlap,
                         const Progress& progress = nullptr) const;
  // The tile starts for L latent frames.
  static std::vector<int64_t> tileStarts(int64_t length, int64_t tile, int64_t overlap);
  // The tiles `decodeTiled` decodes and reports: one when a tile holds the whole song.
  static int64_t tileCount(int64_t length, int64_t tile, int64_t overlap);
  static at::Tensor normalize(const at::Tensor& waveform);
  // x [batch, channels, length].
  static at::Tensor apply(const Op& op, const at::Tensor& x);
};

}  // namespace music3

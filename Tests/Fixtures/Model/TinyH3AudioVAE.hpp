#pragma once
// A tiny H3 audio VAE in the real tensor names: the snake-convolution encoder with its
// pre-block (output width a multiple of 256, 8 heads) and the transposed-convolution decoder
// with its 21 AMP blocks and 12-tap anti-aliasing filters.
#include <filesystem>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3AudioVAE {
  bool encoder = true;
  bool decoder = true;
  std::vector<int64_t> encoderChannels{4, 4, 8, 8, 8, 8};  // conv_in, then blocks 1-5
  int64_t width = 256;                                     // encoder.block.7 output
  int64_t mlp = 48;
  std::vector<int64_t> decoderChannels{8, 8, 4, 4, 4, 2, 2, 2};  // conv_pre, then ups 0-6
  uint64_t seed = 31;

  TinyCheckpoint& addTo(TinyCheckpoint& tiny) const;
  void write(const std::filesystem::path& file) const;
};

}  // namespace fixtures

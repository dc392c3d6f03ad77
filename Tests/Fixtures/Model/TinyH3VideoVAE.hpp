#pragma once
// A tiny H3 video VAE in the real tensor names: the transformer decoder (native or diffusers
// layout) and, optionally, the causal 3-D convolutional encoder with its six fixed levels.
#include <filesystem>
#include <optional>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3VideoVAE {
  bool decoder = true;
  int64_t hidden = 128;     // D, heads of 64
  int64_t registers = 2;
  int64_t blocks = 1;
  int64_t ff = 64;          // F: w1 gives 2F
  int64_t projOut = 3072;   // 3072 RGB, 12288 X2, 768 image
  bool diffusers = false;   // decoder.proj_in, to_q/k/v, to_out.0, ff.net.0.proj, ff.net.2
  bool encoder = false;
  std::vector<int64_t> encoderChannels{32, 32, 64, 64, 64, 64};  // per level
  bool meanStats = false, stdStats = false;  // latents_mean / latents_std
  at::ScalarType dtype = at::kFloat;
  uint64_t seed = 21;

  TinyCheckpoint& addTo(TinyCheckpoint& tiny) const;
  void write(const std::filesystem::path& file) const;
};

}  // namespace fixtures

#pragma once
// A tiny H3 latent upscaler in the real tensor names: conv_in, the scale embedding, input and
// output blocks ("r" residual, "t" temporal), norm_out and conv_out.
#include <filesystem>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3Upscaler {
  int64_t channels = 32;
  int64_t embed = 16;
  int64_t kernel = 3;          // the convolutions' kernel on every axis
  int64_t temporalKernel = 3;
  std::string inBlocks = "rt";
  std::string outBlocks = "r";
  uint64_t seed = 51;

  TinyCheckpoint& addTo(TinyCheckpoint& tiny) const;
  void write(const std::filesystem::path& file) const;
};

}  // namespace fixtures

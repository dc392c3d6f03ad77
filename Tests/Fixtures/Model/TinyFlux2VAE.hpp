#pragma once
// A tiny Flux VAE decoder file in the real tensor names, in either key layout ("up_blocks" or
// "up"), with or without the batch-norm statistics of the packed Flux 2 latent.
#include <array>
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyFlux2VAE {
  bool upBlocks = true;        // the "up_blocks" key layout, else "up"
  bool packed = true;          // batch-norm statistics and a 32-channel unpacked latent
  int64_t plainChannels = 16;  // the latent width without statistics
  // Output widths of the levels in execution order; the mid block has the first.
  std::array<int64_t, 4> widths{64, 64, 32, 32};
  bool postQuant = false;
  uint64_t seed = 41;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

}  // namespace fixtures

#pragma once
// A tiny DWD pixel head in the real tensor names of an adapter checkpoint: the fixed refiner
// width of 2048 (32 heads of 64) and 4 register tokens, a small transformer width and
// feed-forward, two refiner blocks.
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3DWD {
  int64_t transformerWidth = 64;  // D of the hidden states
  int64_t expansion = 1;
  int64_t blocks = 2;
  int64_t ff = 32;
  int64_t registers = 4;
  int64_t width = 2048;
  bool linearHead = false;  // also write dwd_linear_head.weight
  uint64_t seed = 61;

  TinyCheckpoint& addTo(TinyCheckpoint& tiny) const;
  void write(const std::filesystem::path& file) const;
};

}  // namespace fixtures

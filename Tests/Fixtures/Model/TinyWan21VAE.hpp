#pragma once
// A tiny Wan 2.1 VAE file in the real tensor names; the image decoder reads only "conv2" and
// "decoder.*".
#include <array>
#include <cstdint>
#include <filesystem>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyWan21VAE {
  // Widths of the middle section and of levels 0 ... 3 (each level's output width).
  std::array<int64_t, 5> widths{32, 32, 16, 16, 8};
  bool rank5 = true;  // causal 3-D kernels (the last tap is the one used), else 2-D ones
  uint64_t seed = 51;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

}  // namespace fixtures

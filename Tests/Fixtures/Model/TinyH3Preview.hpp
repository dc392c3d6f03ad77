#pragma once
// A tiny H3 preview decoder (taeh3) in the real tensor names: decoder.1, three levels of three
// memory blocks with their growth and closing convolutions, decoder.22.
#include <filesystem>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3Preview {
  int64_t channels = 8;
  int64_t latentChannels = 24;
  std::vector<int64_t> growStrides{1, 2, 2};
  uint64_t seed = 41;

  TinyCheckpoint& addTo(TinyCheckpoint& tiny) const;
  void write(const std::filesystem::path& file) const;
};

}  // namespace fixtures

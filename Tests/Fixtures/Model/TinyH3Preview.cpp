/*
 * Adds a small preview decoder's convolutions to a checkpoint, named by their index in the
 * decoder.
 */
#include "Fixtures/Model/TinyH3Preview.hpp"

#include "Fixtures/Model/TensorFiller.hpp"

namespace fixtures {

TinyCheckpoint& TinyH3Preview::addTo(TinyCheckpoint& tiny) const {
  TensorFiller f(tiny, at::kFloat, seed);
  const int64_t c = channels;
  f.conv("decoder.1", {c, latentChannels, 3, 3});
  // Each level spans six indices: from s = 3, memory blocks at 3, 4 and 5, growth at 7 and the
  // closing convolution at 8. Index 6 gets no tensor, and the next level starts at 9.
  const int64_t starts[3] = {3, 9, 15};
  for (int64_t l = 0; l < 3; ++l) {
    const int64_t s = starts[l];
    for (int64_t i = 0; i < 3; ++i) {
      const auto p = "decoder." + std::to_string(s + i) + ".conv.";
      f.conv(p + "0", {c, 2 * c, 3, 3});
      f.conv(p + "2", {c, c, 3, 3});
      f.conv(p + "4", {c, c, 3, 3});
    }
    f.conv("decoder." + std::to_string(s + 4) + ".conv", {c * growStrides[l], c, 1, 1}, false);
    f.conv("decoder." + std::to_string(s + 5), {c, c, 3, 3});
  }
  f.conv("decoder.22", {12, c, 3, 3});
  return tiny;
}

void TinyH3Preview::write(const std::filesystem::path& file) const {
  TinyCheckpoint tiny;
  addTo(tiny).write(file);
}

}  // namespace fixtures

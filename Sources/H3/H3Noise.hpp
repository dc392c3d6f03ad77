#pragma once
// The seeded Gaussian noise of an H3 render: the initial video and audio noise, and the
// noise-augmented token rows of reference latents. Every draw equals the reference
// framework's CPU normals for the same seed.
#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace h3 {

struct H3Noise {
  // One generator: the video count first, then the audio count from the same stream.
  static std::pair<at::Tensor, at::Tensor> initial(uint64_t seed, const std::vector<int64_t>& videoShape,
                                                   const std::vector<int64_t>& audioShape);
  // Patch rows of every reference, each mixed as aug·rows + (1 − aug)·noise from a fresh
  // generator seeded with `seed` when aug < 1; none for an empty list.
  static std::optional<at::Tensor> refVideoRows(const std::vector<at::Tensor>& references, uint64_t seed,
                                                double aug);
  // The same over packed audio rows, with generators seeded with seed + 1.
  static std::optional<at::Tensor> refAudioRows(const std::vector<at::Tensor>& references, uint64_t seed,
                                                double aug);
};

}  // namespace h3

#pragma once
// Three-axis (temporal, height, width) rotary position ids of a prompt in which runs of image
// tokens sit between text tokens.
#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "Qwen3VL/Qwen3VLGrid.hpp"

namespace qwen3vl {

struct Qwen3VLPositions {
  // One run of image tokens: its first index in the prompt, its token count (gh × gw / 4 for
  // one image) and the image's patch grid.
  struct Span {
    int64_t start = 0;
    int64_t size = 0;
    Grid grid;
  };

  // float32 [3, seqLen]: rows temporal, height, width. Spans in prompt order, not overlapping,
  // inside the prompt, grids at least 2 × 2; anything else throws std::invalid_argument.
  // Without spans every token gets its own index on all three rows.
  static at::Tensor mrope(int64_t seqLen, const std::vector<Span>& spans);
};

}  // namespace qwen3vl

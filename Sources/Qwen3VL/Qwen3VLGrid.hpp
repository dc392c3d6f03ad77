#pragma once
// The patch grid of one preprocessed image: frames, patch rows, patch columns.
#include <cstdint>

namespace qwen3vl {

struct Grid {
  int64_t t = 1;
  int64_t h = 0;
  int64_t w = 0;

  int64_t patches() const { return t * h * w; }
  bool operator==(const Grid&) const = default;
};

}  // namespace qwen3vl

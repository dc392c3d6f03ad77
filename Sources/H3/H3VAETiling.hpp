#pragma once
// Overlapping tiles of one spatial extent whose boundaries fall on whole latent cells, and the
// linear cross-fade that stitches consecutive pieces back together. Pure functions.
#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace h3 {

struct H3VAETiling {
  int64_t tileSize = 256;
  int64_t overlapMin = 64;
  int64_t ratio = 16;

  struct Split {
    std::vector<int64_t> starts, lens, overlaps;  // overlaps has one entry fewer
  };

  Split split(int64_t extent) const;

  // x restricted to [begin, end) on axis.
  static at::Tensor slice(const at::Tensor& x, int64_t axis, int64_t begin, int64_t end);
  // The end of a faded into the start of b over min(extent, |a|, |b|) positions on axis,
  // followed by the rest of b.
  static at::Tensor blend(const at::Tensor& a, const at::Tensor& b, int64_t extent, int64_t axis);
};

}  // namespace h3

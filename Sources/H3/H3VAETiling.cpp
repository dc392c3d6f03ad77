/*
 * Splits an extent into equal tiles that overlap by at least overlapMin, and cross-fades
 * neighbouring pieces along one axis. The overlaps from split are meant as the fade lengths for
 * blend.
 */
#include "H3/H3VAETiling.hpp"

#include <algorithm>
#include <stdexcept>

namespace h3 {

H3VAETiling::Split H3VAETiling::split(int64_t extent) const {
  if (ratio <= 0 || tileSize <= overlapMin) throw std::invalid_argument("tiling: bad parameters");
  Split s;
  if (extent <= tileSize) {
    s.starts = {0};
    s.lens = {extent};
    return s;
  }
  // Since extent exceeds tileSize here, n is at least 2 and the modulo below is defined. For
  // extent 608 with the default sizes, n is 3 and excess is 32, so both overlaps grow from 64 to
  // 80 and the starts are 0, 176 and 352.
  int64_t n = (extent + tileSize - 1) / tileSize;
  while (n * tileSize - (n - 1) * overlapMin < extent) ++n;
  const int64_t excess = n * tileSize - (n - 1) * overlapMin - extent;
  s.overlaps.assign(n - 1, overlapMin);
  for (int64_t j = 0; j < excess / ratio; ++j) s.overlaps[j % (n - 1)] += ratio;
  s.lens.assign(n, tileSize);
  s.starts.push_back(0);
  for (int64_t i = 0; i + 1 < n; ++i) s.starts.push_back(s.starts[i] + tileSize - s.overlaps[i]);
  return s;
}

at::Tensor H3VAETiling::slice(const at::Tensor& x, int64_t axis, int64_t begin, int64_t end) {
  return x.narrow(axis, begin, end - begin);
}

at::Tensor H3VAETiling::blend(const at::Tensor& a, const at::Tensor& b, int64_t extent,
                              int64_t axis) {
  const int64_t o = std::min({extent, a.size(axis), b.size(axis)});
  if (o <= 0) return b;
  std::vector<int64_t> shape(b.dim(), 1);
  shape[axis] = o;
  // The weights run from 0 to (o - 1) / o, so the first blended position is purely a.
  auto w = (at::arange(o, at::kFloat).to(b.scalar_type()) / o).reshape(shape);
  auto tail = a.narrow(axis, a.size(axis) - o, o).to(b.scalar_type());
  auto head = b.narrow(axis, 0, o);
  auto mixed = tail * (1 - w) + head * w;
  if (o == b.size(axis)) return mixed;
  return at::cat({mixed, b.narrow(axis, o, b.size(axis) - o)}, axis);
}

}  // namespace h3

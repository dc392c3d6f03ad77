/*
 * Works out which rows attend to which in the refiner's windowed attention, and the rotary angles
 * of each row. Grid rows come first in frame, y, x order, followed by numGlobal global rows for
 * each temporal block. buildShift lists query and key rows per window, groups windows of equal
 * size into batches and records how to undo that reordering; geometry keeps the result for the
 * last size used.
 */
#include <map>

#include "H3/H3DWDHead.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace h3 {
namespace {

// Centre of a cell within its window, scaled to -1..1: with period 4 and shift 2, index 3 lands in
// cell 1 and gives 1.5 / 4 * 2 - 1 = -0.25.
float axisCoordinate(int64_t i, int64_t shift, int64_t period) {
  return (static_cast<float>((shift + i) % period) + 0.5f) / static_cast<float>(period) * 2.0f - 1.0f;
}

// from_blob only borrows the vector's memory, so the clone is needed for the tensor to outlive it.
at::Tensor indices(const std::vector<int64_t>& v) {
  return at::from_blob(const_cast<int64_t*>(v.data()), {static_cast<int64_t>(v.size())}, at::kLong).clone();
}

}  // namespace

// Cuts 0..n into windows whose borders are moved back by shift. For n = 10 and size 4, shift 0
// gives [0,4) [4,8) [8,10) and shift 2 gives [0,2) [2,6) [6,10). Empty windows are dropped.
std::vector<std::pair<int64_t, int64_t>> H3DWDHead::spans(int64_t n, int64_t shift, int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const int64_t count = (n + shift + size - 1) / size;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t a = std::max<int64_t>(0, size * i - shift), b = std::min(n, size * (i + 1) - shift);
    if (b > a) out.push_back({a, b});
  }
  return out;
}

H3DWDHead::Geometry::Shift H3DWDHead::buildShift(int64_t t, int64_t h, int64_t w, int64_t spatialShift,
                                                 int64_t temporalShift) const {
  const int64_t grid = t * h * w, blocks = (t + 4) / 5, rows = grid + numGlobal * blocks;
  // Global rows keep coordinate 0, hence angle 0, cosine 1 and sine 0, so rotation leaves them
  // unchanged.
  auto coords = at::zeros({rows, 3}, at::kFloat);
  auto* c = coords.data_ptr<float>();
  for (int64_t ti = 0, r = 0; ti < t; ++ti)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x, ++r) {
        c[3 * r] = axisCoordinate(ti, temporalShift, blockT);
        c[3 * r + 1] = axisCoordinate(y, spatialShift, window);
        c[3 * r + 2] = axisCoordinate(x, spatialShift, window);
      }
  coords = core::roundThrough(coords, at::kBFloat16);
  auto angles = ((coords.unsqueeze(-1) * 6.2831855f) * invFreq_.view({1, 1, 8})).reshape({rows, 24});
  Geometry::Shift shift{angles.cos().to(at::kBFloat16), angles.sin().to(at::kBFloat16), {}, {}};

  struct Lists {
    std::vector<int64_t> q, k;
    int64_t n = 0, l = 0, lk = 0;
  };
  std::vector<Lists> batches;
  std::map<std::pair<int64_t, int64_t>, size_t> byShape;
  auto add = [&](const std::vector<int64_t>& q, const std::vector<int64_t>& k) {
    const auto key = std::make_pair<int64_t, int64_t>(static_cast<int64_t>(q.size()), static_cast<int64_t>(k.size()));
    auto it = byShape.find(key);
    if (it == byShape.end()) {
      it = byShape.emplace(key, batches.size()).first;
      batches.push_back({{}, {}, 0, key.first, key.second});
    }
    auto& b = batches[it->second];
    b.q.insert(b.q.end(), q.begin(), q.end());
    b.k.insert(b.k.end(), k.begin(), k.end());
    ++b.n;
  };
  auto globals = [&](int64_t block, std::vector<int64_t>& into) {
    for (int64_t g = 0; g < numGlobal; ++g) into.push_back(grid + numGlobal * block + g);
  };
  for (auto [t0, t1] : spans(t, temporalShift, blockT)) {
    std::vector<int64_t> windowGlobals;
    globals(t0 / blockT, windowGlobals);
    // A shifted window can straddle two temporal blocks, and then it sees the globals of both.
    if ((t1 - 1) / blockT != t0 / blockT) globals((t1 - 1) / blockT, windowGlobals);
    for (auto [y0, y1] : spans(h, spatialShift, window))
      for (auto [x0, x1] : spans(w, spatialShift, window)) {
        std::vector<int64_t> q;
        for (int64_t ti = t0; ti < t1; ++ti)
          for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) q.push_back(ti * h * w + y * w + x);
        auto k = q;
        k.insert(k.end(), windowGlobals.begin(), windowGlobals.end());
        add(q, k);
      }
  }
  for (int64_t b = 0; b < blocks; ++b) {
    std::vector<int64_t> q, k;
    globals(b, q);
    for (int64_t r = blockT * b * h * w; r < std::min(t, blockT * b + blockT) * h * w; ++r) k.push_back(r);
    k.insert(k.end(), q.begin(), q.end());
    add(q, k);
  }
  // Each row is a query exactly once, so this is a permutation: batch queries [2, 0] then [1] put
  // row 2 at position 0, row 0 at 1 and row 1 at 2.
  std::vector<int64_t> inverse(rows, -1);
  int64_t position = 0;
  for (const auto& b : batches) {
    for (int64_t r : b.q) inverse[r] = position++;
    shift.batches.push_back({indices(b.q), indices(b.k), b.n, b.l, b.lk});
  }
  shift.inverse = indices(inverse);
  return shift;
}

// The cache holds one size, so the returned reference lasts only until a call with another size.
const H3DWDHead::Geometry& H3DWDHead::geometry(int64_t t, int64_t h, int64_t w) {
  const std::array<int64_t, 3> key{t, h, w};
  if (geometryCache_ && geometryCache_->first == key) return geometryCache_->second;
  Geometry g;
  g.gridRows = t * h * w;
  g.blocks = (t + 4) / 5;
  g.rows = g.gridRows + numGlobal * g.blocks;
  g.shifts.push_back(buildShift(t, h, w, 0, 0));
  g.shifts.push_back(buildShift(t, h, w, 8, timeShift));
  geometryCache_.emplace(key, std::move(g));
  return geometryCache_->second;
}

}  // namespace h3

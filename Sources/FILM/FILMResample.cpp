#include <cmath>

#include "FILM/FILMNet.hpp"

// Pooling, resizing and warping compute in float32 whatever the network's dtype, with the
// sample positions computed in 32-bit floats.
namespace film {
namespace {

at::Tensor indexTensor(const std::vector<int64_t>& values) {
  return at::tensor(at::ArrayRef<int64_t>(values), at::kLong);
}

at::Tensor floatTensor(const std::vector<float>& values) {
  return at::tensor(at::ArrayRef<float>(values), at::kFloat);
}

struct LinearTaps {
  at::Tensor lo, hi, fraction;
};

// Half-pixel centres, the edge sample repeated: length a resized to n.
LinearTaps linearTaps(int64_t a, int64_t n) {
  std::vector<int64_t> lo(n), hi(n);
  std::vector<float> fraction(n);
  const float scale = static_cast<float>(a) / static_cast<float>(n);
  for (int64_t i = 0; i < n; ++i) {
    float s = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
    if (s < 0.0f) s = 0.0f;
    lo[i] = std::min<int64_t>(a - 1, static_cast<int64_t>(std::floor(s)));
    hi[i] = std::min<int64_t>(a - 1, lo[i] + 1);
    fraction[i] = s - static_cast<float>(lo[i]);
  }
  return {indexTensor(lo), indexTensor(hi), floatTensor(fraction)};
}

at::Tensor nearestIndices(int64_t a, int64_t n) {
  std::vector<int64_t> index(n);
  const float scale = static_cast<float>(a) / static_cast<float>(n);
  for (int64_t i = 0; i < n; ++i) {
    index[i] = std::min<int64_t>(a - 1, static_cast<int64_t>(std::floor(scale * static_cast<float>(i))));
  }
  return indexTensor(index);
}

// x interpolated along `axis` (1 = rows, 2 = columns) with the taps' weights.
at::Tensor blend(const at::Tensor& x, int64_t axis, const LinearTaps& taps) {
  std::vector<int64_t> shape{1, 1, 1, 1};
  shape[axis] = taps.fraction.size(0);
  const at::Tensor f = taps.fraction.view(shape);
  return x.index_select(axis, taps.lo) * (1 - f) + x.index_select(axis, taps.hi) * f;
}

}  // namespace

at::Tensor FILMNet::avgPool(const at::Tensor& x) {
  const int64_t h = x.size(1) / 2, w = x.size(2) / 2, c = x.size(3);
  at::Tensor y = x.narrow(1, 0, 2 * h).narrow(2, 0, 2 * w).to(at::kFloat).reshape({1, h, 2, w, 2, c});
  return y.mean({2, 4}).to(x.scalar_type());
}

at::Tensor FILMNet::bilinear(const at::Tensor& x, int64_t height, int64_t width) {
  at::Tensor v = blend(x.to(at::kFloat), 1, linearTaps(x.size(1), height));
  return blend(v, 2, linearTaps(x.size(2), width)).to(x.scalar_type());
}

at::Tensor FILMNet::nearest(const at::Tensor& x, int64_t height, int64_t width) {
  return x.index_select(1, nearestIndices(x.size(1), height)).index_select(2, nearestIndices(x.size(2), width));
}

at::Tensor FILMNet::warpGather(const at::Tensor& x, const at::Tensor& flow) {
  const int64_t h = x.size(1), w = x.size(2), c = x.size(3);
  const at::Tensor f = flow.to(at::kFloat)[0];
  const at::Tensor columns = at::arange(w, at::kFloat).view({1, w});
  const at::Tensor rows = at::arange(h, at::kFloat).view({h, 1});
  const at::Tensor sx = (columns + f.select(2, 0)).clamp(0, static_cast<double>(w - 1));
  const at::Tensor sy = (rows + f.select(2, 1)).clamp(0, static_cast<double>(h - 1));
  const at::Tensor x0 = sx.floor(), y0 = sy.floor();
  const at::Tensor fx = (sx - x0).unsqueeze(-1), fy = (sy - y0).unsqueeze(-1);
  const at::Tensor ix0 = x0.to(at::kLong), iy0 = y0.to(at::kLong);
  const at::Tensor ix1 = (ix0 + 1).clamp_max(w - 1), iy1 = (iy0 + 1).clamp_max(h - 1);
  const at::Tensor pixels = x.to(at::kFloat).reshape({h * w, c});
  auto sample = [&](const at::Tensor& row, const at::Tensor& column) {
    return pixels.index_select(0, (row * w + column).reshape({-1})).view({h, w, c});
  };
  const at::Tensor top = sample(iy0, ix0) * (1 - fx) + sample(iy0, ix1) * fx;
  const at::Tensor bottom = sample(iy1, ix0) * (1 - fx) + sample(iy1, ix1) * fx;
  return (top * (1 - fy) + bottom * fy).view({1, h, w, c}).to(x.scalar_type());
}

}  // namespace film

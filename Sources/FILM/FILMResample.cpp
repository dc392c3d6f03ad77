/*
 * Resamples channel-last image tensors: halves them by averaging, resizes them by linear or
 * nearest sampling, and moves pixels along a flow field. The two resizers first turn a pair of
 * lengths into one-dimensional index tables, then gather rows and columns separately. Warping has
 * a position of its own for each pixel, so it runs one loop over raw float buffers instead.
 */
#include <ATen/Parallel.h>

#include <algorithm>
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
  // Resizing 2 samples to 4 gives scale 0.5 and positions -0.25, 0.25, 0.75 and 1.25. The first is
  // raised to 0; the last gets lo = hi = 1, so its fraction 0.25 blends the edge sample with
  // itself.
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

// Nearest sampling has no half-pixel shift: it takes floor(scale * i), so 3 samples resized to 6
// give 0, 0, 1, 1, 2, 2. The cap at a - 1 holds the index in range should float rounding lift the
// product to a.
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
  // The weights are viewed as [1, n, 1, 1] or [1, 1, n, 1] so that they broadcast over the other
  // axes.
  std::vector<int64_t> shape{1, 1, 1, 1};
  shape[axis] = taps.fraction.size(0);
  const at::Tensor f = taps.fraction.view(shape);
  return x.index_select(axis, taps.lo) * (1 - f) + x.index_select(axis, taps.hi) * f;
}

}  // namespace

at::Tensor FILMNet::avgPool(const at::Tensor& x) {
  const int64_t h = x.size(1) / 2, w = x.size(2) / 2, c = x.size(3);
  // An odd last row or column is cut off, since the reshape into 2x2 cells needs even sides: 5
  // rows give 2.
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

// One pass per output pixel: the gathers and the blend of an op-by-op version would each walk
// the whole frame.
at::Tensor FILMNet::warpGather(const at::Tensor& x, const at::Tensor& flow) {
  const int64_t h = x.size(1), w = x.size(2), c = x.size(3);
  // The pointer arithmetic below relies on contiguous() for dense rows and on a flow with the same
  // height and width as x.
  const at::Tensor pixels = x.to(at::kFloat).contiguous();
  const at::Tensor offsets = flow.to(at::kFloat).contiguous();
  at::Tensor out = at::empty({1, h, w, c}, at::kFloat);
  const float* src = pixels.data_ptr<float>();
  const float* f = offsets.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  const float right = static_cast<float>(w - 1), bottom = static_cast<float>(h - 1);
  at::parallel_for(0, h, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      for (int64_t j = 0; j < w; ++j) {
        const float* v = f + (i * w + j) * 2;
        // Clipped to the frame; written so that a NaN offset samples the edge too.
        float sx = static_cast<float>(j) + v[0], sy = static_cast<float>(i) + v[1];
        sx = sx > 0.0f ? (sx < right ? sx : right) : 0.0f;
        sy = sy > 0.0f ? (sy < bottom ? sy : bottom) : 0.0f;
        const float x0 = std::floor(sx), y0 = std::floor(sy);
        const float fx = sx - x0, fy = sy - y0;
        const auto ix0 = static_cast<int64_t>(x0), iy0 = static_cast<int64_t>(y0);
        // On the last column or row the neighbour is the pixel itself, so nothing past the buffer
        // is read.
        const int64_t ix1 = std::min(ix0 + 1, w - 1), iy1 = std::min(iy0 + 1, h - 1);
        const float* a = src + (iy0 * w + ix0) * c;
        const float* b = src + (iy0 * w + ix1) * c;
        const float* d = src + (iy1 * w + ix0) * c;
        const float* e = src + (iy1 * w + ix1) * c;
        float* o = dst + (i * w + j) * c;
        for (int64_t k = 0; k < c; ++k) {
          o[k] = (a[k] * (1 - fx) + b[k] * fx) * (1 - fy) + (d[k] * (1 - fx) + e[k] * fx) * fy;
        }
      }
    }
  });
  return out.to(x.scalar_type());
}

}  // namespace film

/*
 * Prepares an image for the vision tower. preprocess asks targetSize for the resize target,
 * resamples through bilinear only when the size changes, maps 0...1 to -1...1 and cuts the
 * patches. bilinear works one axis at a time, building a table of taps for the rows and another
 * for the columns.
 */
#include "Qwen3VL/Qwen3VLImage.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3vl {
namespace {

std::string sizeText(int64_t height, int64_t width) {
  return std::to_string(height) + " × " + std::to_string(width);
}

// One axis of the two-tap filter: source rows lo and hi per output index and hi's weight.
struct Taps {
  at::Tensor lo, hi;      // int64 [m]
  at::Tensor loWeight;    // float32 [m], 1 − frac
  at::Tensor hiWeight;    // float32 [m], frac
};

// Maps m output indices onto n source indices by pixel centre. For n = 4 and m = 2 the scale is 2,
// so output 0 samples at 2 * 0.5 - 0.5 = 0.5, giving lo 0, hi 1 and two weights of 0.5. The filter
// does not widen when shrinking, so strong reductions leave some source rows unread.
Taps taps(int64_t n, int64_t m) {
  const float scale = static_cast<float>(n) / static_cast<float>(m);
  Taps t{at::empty({m}, at::kLong), at::empty({m}, at::kLong), at::empty({m}, at::kFloat),
         at::empty({m}, at::kFloat)};
  int64_t* lo = t.lo.data_ptr<int64_t>();
  int64_t* hi = t.hi.data_ptr<int64_t>();
  float* loW = t.loWeight.data_ptr<float>();
  float* hiW = t.hiWeight.data_ptr<float>();
  for (int64_t i = 0; i < m; ++i) {
    float s = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
    // An enlargement starts below zero: n = 2 and m = 4 give a first s of -0.25, which unclamped
    // would give hi a negative weight.
    if (s <= 0.0f) s = 0.0f;
    lo[i] = std::min(n - 1, static_cast<int64_t>(s));
    // On the last source row hi equals lo, and as the weights add up to one, that row is repeated
    // instead of read past.
    hi[i] = std::min(lo[i] + 1, n - 1);
    const float frac = s - static_cast<float>(lo[i]);
    loW[i] = 1.0f - frac;
    hiW[i] = frac;
  }
  return t;
}

}  // namespace

Qwen3VLImage::Size Qwen3VLImage::targetSize(int64_t height, int64_t width) {
  if (height <= 0 || width <= 0) {
    throw std::invalid_argument("image of " + sizeText(height, width) +
                                " pixels has no target size");
  }
  const double f = static_cast<double>(factor);
  const double hd = static_cast<double>(height), wd = static_cast<double>(width);
  // nearbyint rounds halves to even in the default rounding mode.
  double h = std::nearbyint(hd / f) * f;
  double w = std::nearbyint(wd / f) * f;
  if (h * w > maxPixels) {
    // Dividing both sides by beta keeps the aspect ratio, and max stops a thin side from becoming
    // 0. For 6000 × 3000, beta is about 1.184 and the target is 5056 × 2528.
    const double beta = std::sqrt(hd * wd / maxPixels);
    h = std::max(f, std::floor(hd / beta / f) * f);
    w = std::max(f, std::floor(wd / beta / f) * f);
  } else if (h * w < minPixels) {
    // A side that rounded to 0 also lands here, since the product is then 0, and ceil lifts it to
    // at least 32. For 10 × 10, beta is 5.6 and both sides go from 56 up to 64.
    const double beta = std::sqrt(minPixels / (hd * wd));
    h = std::ceil(hd * beta / f) * f;
    w = std::ceil(wd * beta / f) * f;
  }
  return {static_cast<int64_t>(h), static_cast<int64_t>(w)};
}

at::Tensor Qwen3VLImage::bilinear(const at::Tensor& image, int64_t height, int64_t width) {
  if (image.dim() != 3 || height <= 0 || width <= 0) {
    throw std::invalid_argument("bilinear: needs an image [channels, height, width] and a size");
  }
  const at::Tensor x = image.to(at::kFloat);
  const Taps ty = taps(x.size(1), height);
  const at::Tensor rows = x.index_select(1, ty.lo) * ty.loWeight.view({1, height, 1}) +
                          x.index_select(1, ty.hi) * ty.hiWeight.view({1, height, 1});
  const Taps tx = taps(x.size(2), width);
  return rows.index_select(2, tx.lo) * tx.loWeight.view({1, 1, width}) +
         rows.index_select(2, tx.hi) * tx.hiWeight.view({1, 1, width});
}

Qwen3VLImage::Preprocessed Qwen3VLImage::preprocess(const at::Tensor& image) {
  if (image.dim() != 3 || image.size(2) != 3 || !at::isFloatingType(image.scalar_type())) {
    throw std::invalid_argument("image: expected a float array [height, width, 3]");
  }
  const int64_t height = image.size(0), width = image.size(1);
  const Size target = targetSize(height, width);
  at::Tensor x = image.to(at::kFloat).permute({2, 0, 1});
  if (target != Size{height, width}) x = bilinear(x, target.height, target.width);
  x = (x - 0.5) / 0.5;
  const int64_t wr = target.height / factor, wc = target.width / factor;
  // The still image serves as both frames. After the permute the axes run window row, window
  // column, row and column inside the window, then channel, frame and pixel, so four consecutive
  // rows form one merge window. At 64 × 64 this gives 16 rows, of which rows 0 to 3 cover the
  // top-left 32 × 32 pixels.
  const at::Tensor patches =
      x.unsqueeze(0)
          .expand({temporalPatch, 3, target.height, target.width})
          .reshape({temporalPatch, 3, wr, mergeSize, patchSize, wc, mergeSize, patchSize})
          .permute({2, 5, 3, 6, 1, 0, 4, 7})
          .reshape({wr * wc * mergeSize * mergeSize, patchValues});
  return {patches, Grid{1, target.height / patchSize, target.width / patchSize}};
}

}  // namespace qwen3vl

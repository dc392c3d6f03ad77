/*
 * Resizes an RGB image with a Lanczos filter in two passes, one per axis. For each output position
 * the coefficients give a window of source pixels and normalised integer weights, and a pass sums
 * the weighted bytes and shifts the result back to 8 bits. The first pass rounds to bytes before
 * the second reads them, so the order of the passes can change the result.
 */
#include "VelmoraCore/RGBImage.hpp"

#include <cmath>

namespace core {

namespace {

constexpr double kPi = 3.141592653589793;

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

double lanczos(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Sums carry 22 fractional bits, so 2^30 stands for 256 and anything from there up saturates.
// Negative filter lobes can push a sum below zero, which becomes 0.
uint8_t clampFixed(int64_t sum) {
  if (sum >= (int64_t{1} << 30)) return 255;
  if (sum < 1) return 0;
  return static_cast<uint8_t>(sum >> 22);
}

// One pass along rows (horizontal) or columns (vertical) of an RGB image.
RGBImage pass(const RGBImage& in, int64_t target, bool horizontal) {
  int64_t length = horizontal ? in.width : in.height;
  auto c = RGBImage::coefficients(length, target);
  int64_t outW = horizontal ? target : in.width;
  int64_t outH = horizontal ? in.height : target;
  std::vector<uint8_t> out(static_cast<size_t>(outW * outH * 3));
  const uint8_t* src = in.pixels.data();
  if (horizontal) {
    for (int64_t y = 0; y < outH; ++y) {
      const uint8_t* row = src + y * in.width * 3;
      uint8_t* dst = out.data() + y * outW * 3;
      for (int64_t x = 0; x < outW; ++x) {
        auto [xmin, count] = c.bounds[x];
        const int32_t* k = &c.kk[x * c.ksize];
        // Starting at 2^21, one half in this fixed point, makes the final shift round to nearest
        // instead of down.
        int64_t r = 1 << 21, g = 1 << 21, b = 1 << 21;
        for (int j = 0; j < count; ++j) {
          const uint8_t* p = row + (xmin + j) * 3;
          r += int64_t(k[j]) * p[0];
          g += int64_t(k[j]) * p[1];
          b += int64_t(k[j]) * p[2];
        }
        dst[x * 3] = clampFixed(r);
        dst[x * 3 + 1] = clampFixed(g);
        dst[x * 3 + 2] = clampFixed(b);
      }
    }
  } else {
    int64_t rowBytes = in.width * 3;
    std::vector<int64_t> acc(static_cast<size_t>(rowBytes));
    for (int64_t y = 0; y < outH; ++y) {
      auto [ymin, count] = c.bounds[y];
      const int32_t* k = &c.kk[y * c.ksize];
      // One accumulator per byte of a row, reset for every output row. Whole source rows are added
      // in turn, so memory is read in order rather than down columns.
      std::fill(acc.begin(), acc.end(), int64_t{1} << 21);
      for (int j = 0; j < count; ++j) {
        const uint8_t* row = src + (ymin + j) * rowBytes;
        int64_t w = k[j];
        for (int64_t i = 0; i < rowBytes; ++i) acc[i] += w * row[i];
      }
      uint8_t* dst = out.data() + y * rowBytes;
      for (int64_t i = 0; i < rowBytes; ++i) dst[i] = clampFixed(acc[i]);
    }
  }
  return RGBImage(outW, outH, std::move(out));
}

}  // namespace

RGBImage::Coefficients RGBImage::coefficients(int64_t inSize, int64_t outSize) {
  double scale = double(inSize) / double(outSize);
  // Shrinking widens the filter so that every source pixel contributes; enlarging keeps it at its
  // natural radius of 3, which gives a ksize of 7.
  double filterscale = std::max(scale, 1.0);
  double support = 3.0 * filterscale;
  Coefficients c;
  c.ksize = static_cast<int>(2 * std::ceil(support) + 1);
  c.bounds.resize(static_cast<size_t>(outSize));
  c.kk.assign(static_cast<size_t>(outSize * c.ksize), 0);
  std::vector<double> weights(static_cast<size_t>(c.ksize));
  for (int64_t i = 0; i < outSize; ++i) {
    double center = scale * (double(i) + 0.5);
    // From 8 to 4 pixels, scale is 2 and support 6. Output 0 has its centre at 1.0, so its window
    // of -4 to 7 is cut to 0 to 7, giving 7 weights out of a ksize of 13.
    int64_t xmin = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(center - support + 0.5)));
    int64_t xmax = std::min<int64_t>(inSize, static_cast<int64_t>(std::trunc(center + support + 0.5)));
    int count = static_cast<int>(std::clamp<int64_t>(xmax - xmin, 0, c.ksize));
    double sum = 0.0;
    for (int j = 0; j < count; ++j) {
      weights[j] = lanczos((double(j + xmin) - center + 0.5) * (1.0 / filterscale));
      sum += weights[j];
    }
    for (int j = 0; j < count; ++j) {
      // Dividing by the sum keeps flat areas at their brightness, even where the window is cut off
      // at an edge.
      double w = sum != 0.0 ? weights[j] / sum : weights[j];
      // Rounds to nearest, halves away from zero, in units of 2^-22: a weight of 0.5 becomes
      // 2097152.
      c.kk[i * c.ksize + j] = static_cast<int32_t>(
          w >= 0 ? std::trunc(w * 4194304.0 + 0.5) : std::trunc(w * 4194304.0 - 0.5));
    }
    c.bounds[i] = {static_cast<int>(xmin), count};
  }
  return c;
}

// Holds when the height shrinks by more than twice what the width does: 100 x 400 to 80 x 300
// compares 100 with 40 and goes vertical first, while 400 x 400 to 200 x 200 compares 200 with 400
// and doesn't.
bool RGBImage::verticalFirst(int64_t w, int64_t h, int64_t targetW, int64_t targetH) {
  return h - targetH >= 1 && (h - targetH) > 2 * (w - targetW);
}

RGBImage RGBImage::resizedLanczos(int64_t targetW, int64_t targetH) const {
  // Refusing zero here also protects the division by the output size in coefficients.
  if (targetW <= 0 || targetH <= 0) throw std::invalid_argument("resize target must be positive");
  if (targetW == width && targetH == height) return *this;
  RGBImage image = *this;
  bool vertical = verticalFirst(width, height, targetW, targetH);
  for (int step = 0; step < 2; ++step) {
    // Step 0 runs the preferred axis and step 1 the other; an axis already at its target size is
    // skipped.
    bool horizontal = (step == 0) != vertical;
    if (horizontal && image.width != targetW) image = pass(image, targetW, true);
    if (!horizontal && image.height != targetH) image = pass(image, targetH, false);
  }
  return image;
}

}  // namespace core

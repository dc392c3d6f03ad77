/*
 * Computes target sizes for pictures and resamples them. References are scaled by area or by short
 * side and snapped to a grid of 32, while frames for a canvas are cropped or stretched to an exact
 * size. Pose pictures go through a separable bilinear resampling, whose index and weight tables
 * from taps() handle scaling, centring and edge repetition in one pass per axis.
 */
#include "H3/H3References.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace h3 {
namespace {

// In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int64_t roundEven(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

struct Taps {
  at::Tensor i0, i1, weight;
};

Taps taps(int64_t canvas, int64_t inner, int64_t source) {
  at::Tensor i0 = at::empty({canvas}, at::kInt), i1 = at::empty({canvas}, at::kInt);
  at::Tensor w = at::empty({canvas}, at::kFloat);
  const int64_t off = (canvas - inner) / 2;
  for (int64_t i = 0; i < canvas; ++i) {
    // Positions in the margins are clamped to the first or last inner pixel, which is what repeats
    // the edges. inner must be at least 1.
    const int64_t d = std::min(std::max<int64_t>(0, i - off), inner - 1);
    // Maps pixel centres, not corners. With canvas 8, inner 4 and source 2, position 3 is inner
    // pixel 1, so x = 1.5 * 2 / 4 - 0.5 = 0.25: three quarters of pixel 0 and one quarter of pixel
    // 1.
    double x = (static_cast<double>(d) + 0.5) * static_cast<double>(source) / static_cast<double>(inner) - 0.5;
    x = std::max(x, 0.0);
    const int64_t a = std::min(source - 1, static_cast<int64_t>(std::floor(x)));
    i0.data_ptr<int32_t>()[i] = static_cast<int32_t>(a);
    i1.data_ptr<int32_t>()[i] = static_cast<int32_t>(std::min(a + 1, source - 1));
    w.data_ptr<float>()[i] = static_cast<float>(x - static_cast<double>(a));
  }
  return {i0.to(at::kLong), i1.to(at::kLong), w};
}

}  // namespace

std::optional<H3References::Sizing> H3References::sizing(const std::string& raw) {
  if (raw == "match") return Sizing::match;
  if (raw == "max") return Sizing::max;
  return std::nullopt;
}

const char* H3References::rawValue(Sizing sizing) { return sizing == Sizing::match ? "match" : "max"; }

H3References::Size H3References::size(int64_t width, int64_t height, int64_t genWidth, int64_t genHeight,
                                      Sizing sizing) {
  double s = sizing == Sizing::max
                 ? 2048.0 / static_cast<double>(std::min(width, height))
                 : std::sqrt(static_cast<double>(genWidth * genHeight) / static_cast<double>(width * height));
  // Caps the scale, but the rounding below can still raise a side: 50 becomes 64, and anything
  // under 32 becomes 32. A 4000 x 3000 picture matched to 1280 x 720 has s of about 0.277 and
  // comes out at 1120 x 832.
  s = std::min(s, 1.0);
  const auto side = [&](int64_t n) {
    return 32 * std::max<int64_t>(1, roundEven(s * static_cast<double>(n) / 32));
  };
  return {side(width), side(height)};
}

at::Tensor H3References::load(const std::string& path, int64_t genWidth, int64_t genHeight, Sizing sizing) {
  const core::RGBImage image = core::RGBImage::load(path).comfyRoundTripped();
  const Size s = size(image.width, image.height, genWidth, genHeight, sizing);
  return image.resizedLanczos(s.w, s.h).floatArray();
}

core::RGBImage H3References::canvasFrame(const core::RGBImage& source, int64_t width, int64_t height, bool cover) {
  core::RGBImage image = source.comfyRoundTripped();
  if (cover) {
    const double r = static_cast<double>(width) / static_cast<double>(height);
    const double v = static_cast<double>(image.width) / static_cast<double>(image.height);
    const auto w = static_cast<double>(image.width), h = static_cast<double>(image.height);
    int64_t x0 = 0, y0 = 0;
    // A target narrower than the source loses equal strips left and right, a wider one top and
    // bottom. For 1920 x 1080 onto a square, x0 = (1920 - 1080) / 2 = 420. Without cover the
    // picture is stretched instead.
    if (r < v) x0 = roundEven((w - (r / v) * w) * 0.5);
    else if (r > v) y0 = roundEven((h - (v / r) * h) * 0.5);
    if (x0 || y0) image = image.cropped(x0, y0, image.width - 2 * x0, image.height - 2 * y0);
  }
  return image.resizedLanczos(width, height);
}

at::Tensor H3References::poseFrame(const core::RGBImage& image, int64_t width, int64_t height) {
  // The smaller ratio lets the whole picture fit. A 1000 x 500 picture on 640 x 640 gets s = 0.64
  // and fills 640 x 320, leaving 160 rows above and below for taps() to fill.
  const double s = std::min(static_cast<double>(height) / static_cast<double>(image.height),
                            static_cast<double>(width) / static_cast<double>(image.width));
  const int64_t ih = std::min(std::max<int64_t>(1, static_cast<int64_t>(std::floor(s * static_cast<double>(image.height) + 0.5))), height);
  const int64_t iw = std::min(std::max<int64_t>(1, static_cast<int64_t>(std::floor(s * static_cast<double>(image.width) + 0.5))), width);
  const at::Tensor p = image.floatArray();
  const Taps rows = taps(height, ih, image.height), cols = taps(width, iw, image.width);
  const at::Tensor rw = rows.weight.view({height, 1, 1});
  // Blends rows first, then columns; the weight views broadcast over the other two axes.
  const at::Tensor r = p.index_select(0, rows.i0) * (1 - rw) + p.index_select(0, rows.i1) * rw;
  const at::Tensor cw = cols.weight.view({1, width, 1});
  return r.index_select(1, cols.i0) * (1 - cw) + r.index_select(1, cols.i1) * cw;
}

}  // namespace h3

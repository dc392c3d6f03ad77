/*
 * Computes image sizes, an area resize, sigma lists and the prompt form for image sampling, all
 * without touching a model. The size rules share one path: reject empty sides, derive a single
 * scale, then round each side to its multiple independently, so the aspect ratio can shift
 * slightly. The resize runs one box filter twice, across the width and then down the height.
 */
#include "H3/H3Image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <stdexcept>
#include <string>

namespace h3 {
namespace {

void checkSides(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0)
    throw std::invalid_argument("image size " + std::to_string(width) + " x " + std::to_string(height) +
                                " has an empty side");
}

int64_t side(double scale, int64_t length, int64_t multiple, bool atLeastOne) {
  // Halves round to the even unit under the default rounding mode: at scale 1 and multiple 32, a
  // length of 80 is 2.5 units and gives 64, while 112 is 3.5 units and gives 128.
  const double units = std::nearbyint(scale * static_cast<double>(length) / static_cast<double>(multiple));
  // Written as a negated comparison so that NaN is refused along with huge values, before the cast
  // to an integer, which would be undefined for them.
  if (!(units < 1e15)) throw std::invalid_argument("scaled image side overflows");
  const int64_t v = multiple * static_cast<int64_t>(units);
  return atLeastOne ? std::max<int64_t>(v, multiple) : v;
}

// [n, c] rows resized along axis 0 with overlapping boxes, accumulated in float32.
void boxPass(const float* in, float* out, int64_t n, int64_t o, int64_t stride, int64_t lanes,
             int64_t outStride) {
  for (int64_t c = 0; c < o; ++c) {
    // The box runs from the floor of its start to the ceiling of its end, and each row in it
    // counts in full. Five rows to two give [0, 3) and [2, 5), so row 2 enters both; when
    // enlarging, a box still holds at least one row.
    const int64_t a = n * c / o, b = (n * (c + 1) + o - 1) / o;
    const float inv = 1.0f / static_cast<float>(b - a);
    for (int64_t l = 0; l < lanes; ++l) {
      float sum = 0;
      for (int64_t i = a; i < b; ++i) sum += in[i * stride + l];
      out[c * outStride + l] = inv * sum;
    }
  }
}

}  // namespace

const std::vector<float>& H3Image::pH3Sigmas() {
  static const std::vector<float> list{1.0f,      0.984753f, 0.967905f, 0.951688f, 0.925372f,
                                       0.881923f, 0.810083f, 0.528718f, 0.0f};
  return list;
}

H3Image::Size H3Image::sizeShortEdge(int64_t width, int64_t height, int64_t low, int64_t high) {
  checkSides(width, height);
  const int64_t m = std::min(width, height);
  // If low exceeds high, high wins. For 1920 x 1080 with a range of 512 to 768, the target is 768
  // and the sides become 1376 x 768, as 1365.3 rounds to 43 units of 32.
  const double target = static_cast<double>(std::min(high, std::max(low, m)));
  const double scale = target / static_cast<double>(m);
  return {side(scale, width, 32, true), side(scale, height, 32, true)};
}

H3Image::Size H3Image::sizeWithinArea(int64_t width, int64_t height, int64_t pixels) {
  checkSides(width, height);
  const double scale =
      std::min(std::sqrt(static_cast<double>(pixels) / (static_cast<double>(width) * static_cast<double>(height))), 1.0);
  return {side(scale, width, 32, true), side(scale, height, 32, true)};
}

H3Image::Size H3Image::sizeTotalPixels(int64_t width, int64_t height, double megapixels, int64_t steps) {
  checkSides(width, height);
  if (steps <= 0) throw std::invalid_argument("sizeTotalPixels: steps must be positive");
  const double scale =
      std::sqrt(megapixels * 1024 * 1024 / (static_cast<double>(width) * static_cast<double>(height)));
  // With no lower bound, a side that scales to less than half a step comes out as 0.
  return {side(scale, width, steps, false), side(scale, height, steps, false)};
}

at::Tensor H3Image::resizedArea(const at::Tensor& image, int64_t width, int64_t height) {
  if (image.dim() != 3) throw std::invalid_argument("resizedArea needs an image [height, width, channels]");
  if (width <= 0 || height <= 0) throw std::invalid_argument("resizedArea: empty target size");
  const int64_t h = image.size(0), w = image.size(1), ch = image.size(2);
  // An unchanged size returns the same tensor in its own dtype, whereas a real resize returns
  // float32.
  if (h == height && w == width) return image;
  const at::Tensor src = image.to(at::kFloat).contiguous();
  at::Tensor mid = at::empty({h, width, ch}, at::kFloat);
  const float* s = src.data_ptr<float>();
  float* m = mid.data_ptr<float>();
  // The first pass treats pixels as the rows of the filter and channels as its lanes; the second
  // takes whole image rows, with width * ch lanes.
  for (int64_t y = 0; y < h; ++y) boxPass(s + y * w * ch, m + y * width * ch, w, width, ch, ch, ch);
  at::Tensor out = at::empty({height, width, ch}, at::kFloat);
  boxPass(m, out.data_ptr<float>(), h, height, width * ch, width * ch, width * ch);
  return out;
}

std::vector<float> H3Image::simpleSigmas(const std::vector<double>& grid, int steps) {
  if (grid.size() < 2) throw std::invalid_argument("simpleSigmas needs a grid of at least two values");
  if (steps < 0) throw std::invalid_argument("simpleSigmas: steps must not be negative");
  std::vector<float> g(grid.rbegin(), grid.rend());
  const auto a = static_cast<int64_t>(g.size()) - 1;
  auto sigma = [&](float t) {
    float x = t / 1000.0f;
    if (x <= 0) x = 0;
    if (x > 1) x = 1;
    const float pos = x * static_cast<float>(a);
    // The clamp lets t = 1000 use the last interval with f = 1 instead of reading past the grid.
    // For a grid {1, 0.4, 0}, reversed to {0, 0.4, 1}, t = 750 gives pos 1.5, i = 1, f = 0.5 and a
    // sigma of 0.7.
    const int64_t i = std::min(static_cast<int64_t>(std::floor(pos)), a - 1);
    const float f = pos - static_cast<float>(i);
    const float lo = g[static_cast<size_t>(i)], hi = g[static_cast<size_t>(i + 1)];
    // Interpolating from the nearer end makes f = 0 and f = 1 return the grid values exactly.
    return f < 0.5f ? lo + f * (hi - lo) : hi - (1 - f) * (hi - lo);
  };
  std::vector<float> table(1000);
  table[0] = sigma(1);
  // Entry j - 1 holds timestep j. The division and multiplication by 1000 are not a no-op in
  // float32, so dropping them could change last bits.
  for (int j = 2; j <= 1000; ++j) table[static_cast<size_t>(j - 1)] = sigma((static_cast<float>(j) / 1000.0f) * 1000.0f);
  std::vector<float> out;
  // Four steps pick entries 999, 749, 499 and 249. Zero steps skip the loop, and the division with
  // it, leaving just the final 0.
  for (int s = 0; s < steps; ++s)
    out.push_back(table[static_cast<size_t>(999 - static_cast<int64_t>((1000.0 / steps) * s))]);
  out.push_back(0);
  return out;
}

std::string H3Image::pH3Prompt(const std::string& prompt, bool hasImages) {
  if (!hasImages) return prompt;
  // ^\s*(Edit <Picture \d+>|subject_definitions:), scanned by hand: prompts are outside input.
  const char* ws = " \t\n\r\f\v";
  const size_t a = prompt.find_first_not_of(ws);
  if (a == std::string::npos) return "Edit <Picture 1>. " + prompt;
  const std::string_view rest = std::string_view(prompt).substr(a);
  bool lead = rest.starts_with("subject_definitions:");
  if (!lead && rest.starts_with("Edit <Picture ")) {
    // 14 is the length of "Edit <Picture ", so i > 14 below demands at least one digit before the
    // closing bracket.
    size_t i = 14;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    lead = i > 14 && i < rest.size() && rest[i] == '>';
  }
  // A prompt that already has a lead is trimmed at both ends; one that gets the prefix keeps its
  // whitespace.
  if (lead) return prompt.substr(a, prompt.find_last_not_of(ws) - a + 1);
  return "Edit <Picture 1>. " + prompt;
}

}  // namespace h3

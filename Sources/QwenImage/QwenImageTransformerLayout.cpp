// The position and rotary side of the Qwen-Image transformer: where prefix pieces go, their
// three-axis coordinates and mask limits, the rotary tables and the timestep features.
#include <cmath>

#include "QwenImage/QwenImageTransformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace qwenimage {
namespace {

// Row offset of a reference grid of n cells against a target of m cells: the grids' centres
// meet, half a cell apart when their parities differ.
double centredOffset(int64_t n, int64_t m) {
  // The first term numbers n cells the way the target numbers its own; the second shifts them by
  // half a cell when the parities differ. With n = 3 and m = 4 the result is -1.5, so reference
  // rows -1.5, -0.5, 0.5 share the centre -0.5 with target rows -2 to 1.
  return -static_cast<double>(n - n / 2) + static_cast<double>((n % 2) - (m % 2)) / 2.0;
}

}  // namespace

QwenImageTransformer::Layout QwenImageTransformer::layout(
    int64_t contextRows, const std::vector<std::pair<int64_t, int64_t>>& grids,
    const std::vector<int64_t>& slots, std::pair<int64_t, int64_t> target) {
  const int64_t L = contextRows;
  // The text from bounds[k] to bounds[k + 1] goes before reference k. A slot past L is cut to L,
  // and a reference without a slot follows all the text. Slots must ascend for the segments to
  // cover each row once.
  std::vector<int64_t> bounds{0};
  for (size_t k = 0; k < grids.size(); ++k) {
    bounds.push_back(k < slots.size() ? std::min(L, slots[k]) : L);
  }
  bounds.push_back(L);

  Layout out;
  auto addText = [&](int64_t begin, int64_t end) {
    const int64_t n = end - begin;
    if (n < 1) return;
    out.pieces.push_back({true, begin, end});
    for (int64_t i = 0; i < n; ++i) {
      const double c = out.next + static_cast<double>(i);
      out.positions.push_back({c, c, c});
      // Taken after the push, the size counts the token itself, so text sees itself and everything
      // before it.
      out.limits.push_back(static_cast<int32_t>(out.positions.size()));
    }
    out.next += static_cast<double>(n);
  };
  for (size_t k = 0; k < grids.size(); ++k) {
    // With L = 5, one slot of 2 and a 2 x 3 grid, text rows 0 and 1 sit at 0 and 1, the six grid
    // tokens have first coordinate 2 and limit 8, and the other text starts at 5, leaving next at
    // 8.
    addText(bounds[k], bounds[k + 1]);
    const auto [h, w] = grids[k];
    out.pieces.push_back({false, static_cast<int64_t>(k), static_cast<int64_t>(k)});
    const double rowOffset = centredOffset(h, target.first);
    const double colOffset = centredOffset(w, target.second);
    // Computed before the loop so that the whole grid shares one limit and its tokens see each
    // other in both directions.
    const auto end = static_cast<int32_t>(out.positions.size() + h * w);
    for (int64_t j = 0; j < h; ++j) {
      for (int64_t c = 0; c < w; ++c) {
        out.positions.push_back({out.next, static_cast<double>(j) + rowOffset,
                                 static_cast<double>(c) + colOffset});
        out.limits.push_back(end);
      }
    }
    out.next += static_cast<double>(std::max(h, w));
  }
  addText(bounds[grids.size()], L);
  return out;
}

std::vector<QwenImageTransformer::Position> QwenImageTransformer::targetPositions(double next,
                                                                                  int64_t h,
                                                                                  int64_t w) {
  std::vector<Position> positions;
  positions.reserve(static_cast<size_t>(h * w));
  for (int64_t i = 0; i < h; ++i) {
    for (int64_t j = 0; j < w; ++j) {
      positions.push_back({next, static_cast<double>(i - (h - h / 2)),
                           static_cast<double>(j - (w - w / 2))});
    }
  }
  return positions;
}

std::vector<double> QwenImageTransformer::frequencies(const Config& config) {
  std::vector<double> out;
  for (int64_t a : config.axes) {
    if (a >= -1 && a <= 1) continue;
    const int64_t half = a / 2;
    for (int64_t j = 0; j < half; ++j) {
      // For even a the exponent equals 2j / a: axis 16 gives 0, 1/8, ... 7/8. A single frequency
      // takes exponent 0, which avoids dividing zero by zero.
      const double e = half - 1 == 0
                           ? 0.0
                           : static_cast<double>(j) * ((static_cast<double>(a) - 2.0) / static_cast<double>(a)) /
                                 static_cast<double>(half - 1);
      out.push_back(1.0 / std::pow(config.ropeTheta, e));
    }
  }
  return out;
}

std::pair<at::Tensor, at::Tensor> QwenImageTransformer::ropeTable(
    const Config& config, const std::vector<Position>& positions) {
  const std::vector<double> freqs = frequencies(config);
  // The axis each frequency turns with, in the same order.
  std::vector<int> axisOf;
  // This must skip the same axes and count the same halves as frequencies(), or angles would pair
  // with the wrong coordinate.
  for (size_t k = 0; k < config.axes.size(); ++k) {
    const int64_t a = config.axes[k];
    if (a >= -1 && a <= 1) continue;
    for (int64_t j = 0; j < a / 2; ++j) axisOf.push_back(static_cast<int>(k));
  }
  const auto n = static_cast<int64_t>(positions.size());
  const auto f = static_cast<int64_t>(freqs.size());
  at::Tensor cos = at::empty({n, f}, at::kFloat), sin = at::empty({n, f}, at::kFloat);
  float* c = cos.data_ptr<float>();
  float* s = sin.data_ptr<float>();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < f; ++j) {
      const double coordinate = static_cast<float>(positions[static_cast<size_t>(i)][static_cast<size_t>(axisOf[j])]);
      const double angle = freqs[static_cast<size_t>(j)] * coordinate;
      c[i * f + j] = static_cast<float>(std::cos(angle));
      s[i * f + j] = static_cast<float>(std::sin(angle));
    }
  }
  return {cos, sin};
}

at::Tensor QwenImageTransformer::timestepFeatures(float sigma) {
  // The timestep carries bfloat16 precision: rounded, divided in bfloat16, widened back.
  const float rounded = core::roundBfloat16(sigma * 1000.0f);
  // Both roundings shift the value: sigma 0.7 gives 700, then 0.69921875 after the division, so t
  // is 699.21875.
  const float t = core::roundBfloat16(rounded / 1000.0f) * 1000.0f;
  at::Tensor out = at::empty({1, 256}, at::kFloat);
  float* p = out.data_ptr<float>();
  for (int j = 0; j < 128; ++j) {
    // Frequencies fall geometrically from 1 at j = 0 to about 1.07e-4 at j = 127.
    const float freq = std::exp(-9.2103404f * static_cast<float>(j) / 128.0f);
    p[j] = std::cos(t * freq);
    p[128 + j] = std::sin(t * freq);
  }
  return out;
}

}  // namespace qwenimage

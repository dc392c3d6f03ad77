/*
 * Builds noise-level lists by three rules: two joined arctangent ramps, an even grid of raw times,
 * and a linear raw ramp. The last two pass their raw times through shift and append a literal 0,
 * while the arctangent list ends on the caller's own end value. Values are narrowed to float for
 * the result, and no state is kept between calls.
 */
#include "H3/H3Sigmas.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace h3 {
namespace {

double squash(double x) { return (std::atan(x) * 0.6366197723675814 + 1) * 0.5; }

// From `from` (index 0) to exactly `to` (index n - 1) along the arctangent curve.
std::vector<double> ramp(int64_t n, double from, double to, double slope, double L, double pivot) {
  std::vector<double> out;
  if (n <= 0) return out;
  // The slope per index flattens as the list grows: at L = 40 it is the slope as given, at L = 80
  // half of it.
  const double c = -slope / (L / 40);
  const double u0 = squash(c * (0 - pivot)), uL = squash(c * (static_cast<double>(n - 1) - pivot));
  for (int64_t j = 0; j < n; ++j) out.push_back(to + (from - to) * (squash(c * (static_cast<double>(j) - pivot)) - uL) / (u0 - uL));
  return out;
}

}  // namespace

double H3Sigmas::shift(double t, double s) { return s * t / ((s - 1) * t + 1); }

std::vector<float> H3Sigmas::bongTangent(int steps, double start, double middle, double end, double pivot1,
                                         double pivot2, double slope1, double slope2) {
  for (double v : {start, middle, end, pivot1, pivot2, slope1, slope2})
    if (!std::isfinite(v)) throw std::invalid_argument("bongTangent: arguments must be finite");
  const int64_t N = static_cast<int64_t>(steps) + 2;
  const double L = static_cast<double>(N);
  const double a = pivot1 * L, b = pivot2 * L;
  const double kd = std::trunc((a + b) * 0.5);
  // The second ramp needs two points, because with one u0 equals uL and ramp divides 0 by 0. The
  // negated test also rejects a NaN from overflowing pivots.
  if (!(kd >= 0) || kd > static_cast<double>(N) - 2)
    throw std::invalid_argument("bongTangent: pivots " + std::to_string(pivot1) + " and " + std::to_string(pivot2) +
                                " leave no second ramp of two points for " + std::to_string(steps) + " steps");
  const auto k = static_cast<int64_t>(kd);
  const int64_t m = N - k;
  const auto first = ramp(k, start, middle, slope1, L, std::trunc(a));
  const auto second = ramp(m, middle, end, slope2, L, std::trunc(b) - static_cast<double>(k));
  std::vector<float> out;
  // The first ramp's last point is dropped because the second starts on middle too. With 20 steps
  // and both pivots 0.6, N = 22, k = 13 and m = 9, giving 12 + 9 = 21 values.
  for (int64_t j = 0; j + 1 < k; ++j) out.push_back(static_cast<float>(first[static_cast<size_t>(j)]));
  for (double v : second) out.push_back(static_cast<float>(v));
  return out;
}

std::vector<float> H3Sigmas::simple(int steps, double s) {
  if (steps < 0) throw std::invalid_argument("simple sigmas: steps must not be negative");
  std::vector<float> out;
  for (int i = 0; i < steps; ++i) {
    // Truncates to whole thousandths: 3 steps give q = 0, 333, 666 and t = 1, 0.667, 0.334.
    const auto q = static_cast<int64_t>((1000.0 / steps) * i);
    const double t = static_cast<double>(1000 - q) / 1000;
    out.push_back(static_cast<float>(shift(t, s)));
  }
  out.push_back(0);
  return out;
}

std::vector<float> H3Sigmas::piFlow(int steps, double s, double minRawT, std::optional<double> maxRawT,
                                    double finalStepSizeScale) {
  if (steps < 1) throw std::invalid_argument("piFlow sigmas: steps must be at least 1");
  const double tMax = maxRawT ? *maxRawT : steps > 2 ? 0.96 : 0.93;
  std::vector<float> raw;
  if (steps == 1) {
    raw.push_back(static_cast<float>(tMax));
  } else {
    // Makes the step from tLast to minRawT finalStepSizeScale times a regular one. With 4 steps,
    // tMax 0.96, minRawT 0 and scale 0.5, tLast is about 0.137 and regular steps about 0.274.
    const double tLast = minRawT + finalStepSizeScale * (tMax - minRawT) / (finalStepSizeScale + (steps - 1));
    const float fM = static_cast<float>(tMax), fL = static_cast<float>(tLast);
    const float h = (fL - fM) / static_cast<float>(steps - 1);
    // Counting the first half from fM and the rest back from fL keeps both ends free of rounding
    // error.
    for (int i = 0; i < steps; ++i)
      raw.push_back(i < steps / 2 ? h * static_cast<float>(i) + fM : fL - h * static_cast<float>(steps - 1 - i));
  }
  std::vector<float> out;
  for (float t : raw) out.push_back(t >= 1 ? 1.0f : t <= 0 ? 0.0f : static_cast<float>(shift(t, s)));
  out.push_back(0);
  return out;
}

}  // namespace h3

#pragma once
// Sigma lists of H3 video renders: descending noise levels, one per step boundary, so n + 1
// values drive n model calls. Every call builds a new list.
#include <optional>
#include <vector>

namespace h3 {

struct H3Sigmas {
  // The most steps a named schedule is made for. Step numbers travel as ints and name capture
  // files; past this no schedule is useful, and a larger count (a typo, a dump's field) would
  // only cost memory and time before it failed.
  static constexpr int kMaxSteps = 10'000;

  // σ = s·t / ((s − 1)·t + 1) for raw time t and shift s, in double.
  static double shift(double t, double s);

  // Two arctangent ramps joined at `middle`. Throws std::invalid_argument for non-finite
  // arguments or ramp lengths outside k ≥ 0, m ≥ 2.
  static std::vector<float> bongTangent(int steps, double start, double middle, double end, double pivot1,
                                        double pivot2, double slope1, double slope2);
  // Raw times on a grid of thousandths, shifted; steps + 1 values ending in 0. steps ≥ 0.
  static std::vector<float> simple(int steps, double shift);
  // A linear raw ramp from tMax to a shortened last step, shifted; steps ≥ 1.
  static std::vector<float> piFlow(int steps, double shift, double minRawT, std::optional<double> maxRawT,
                                   double finalStepSizeScale);
};

}  // namespace h3

/*
 * Builds the falling sigma list for a sampling run. Evenly spaced probabilities pass through the
 * normal quantile, are shifted and scaled, then squashed by a logistic curve and clipped. The
 * resulting list is reversed and subtracted from 1, and its last entry is set to 0.
 */
#include "Ideogram4/Ideogram4Schedule.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ideogram4::Ideogram4Schedule {
namespace {

// Horner's rule from the highest power down; n must be at least 1.
double poly(const double* c, int n, double x) {
  double v = c[n - 1];
  for (int i = n - 2; i >= 0; --i) v = v * x + c[i];
  return v;
}

// AS 241 coefficients, lowest power first.
constexpr double kA[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                          1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                          3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double kB[8] = {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2,
                          5.3941960214247511077e+3, 2.1213794301586595867e+4, 3.9307895800092710610e+4,
                          2.8729085735721942674e+4, 5.2264952788528545610e+3};
constexpr double kC[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                          3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kD[8] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0,
                          6.89767334985100004550e-1, 1.48103976427480074590e-1, 1.51986665636164571966e-2,
                          5.47593808499534494600e-4, 1.05075007164441684324e-9};
constexpr double kE[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1,
                          1.48753612908506148525e-2, 7.86869131145613259100e-4, 1.84631831751005468180e-5,
                          1.42151175831644588870e-7, 2.04426310338993978564e-15};

constexpr double kLow = 0.00012339457598623172;   // 1 / (1 + e^9)
constexpr double kHigh = 0.9994472213630764;      // 1 / (1 + e^-7.5)

}  // namespace

double ndtri(double p) {
  if (p <= 0) return -std::numeric_limits<double>::infinity();
  if (p >= 1) return std::numeric_limits<double>::infinity();
  const double q = p - 0.5;
  // The central branch covers p from 0.075 to 0.925. 0.180625 is 0.425 squared, so r stays between
  // 0 and 0.180625.
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q * poly(kA, 8, r) / poly(kB, 8, r);
  }
  // Works on the smaller tail, and the last line restores the sign. An r of 5 marks a tail
  // probability of e^-25.
  double r = std::sqrt(-std::log(q < 0 ? p : 1 - p));
  double value;
  if (r <= 5) {
    r -= 1.6;
    value = poly(kC, 8, r) / poly(kD, 8, r);
  } else {
    r -= 5;
    value = poly(kE, 8, r) / poly(kF, 8, r);
  }
  return q < 0 ? -value : value;
}

std::vector<float> sigmas(int64_t steps, int64_t width, int64_t height, double mu, double std) {
  if (steps < 1) throw std::invalid_argument("the schedule needs at least one step");
  // An area of 512 x 512 adds nothing; 1024 x 1024 adds ln(4) / 2, about 0.693.
  const double shift = mu + std::log(static_cast<double>(width * height) / 262144.0) / 2;
  const double r = 1.0 / static_cast<double>(steps);
  std::vector<double> f(static_cast<size_t>(steps + 1));
  for (int64_t i = 0; i <= steps; ++i) {
    // Counting the upper half back from 1 makes the last t exactly 1. With 4 steps the values are
    // 0, 0.25, 0.5, 0.75 and 1.
    const double t = i < (steps + 1) / 2 ? static_cast<double>(i) * r
                                         : 1 - static_cast<double>(steps - i) * r;
    const double z = shift + std * ndtri(t);
    // This equals 1 / (1 + e^z), so f falls as t rises. The infinite quantiles at both ends become
    // 1 and 0, which the clips turn into kHigh and kLow; std must be positive, since 0 times
    // infinity is NaN.
    double v = 1 - 1 / (std::exp(-z) + 1);
    if (v <= kLow) v = kLow;
    if (v > kHigh) v = kHigh;
    f[i] = v;
  }
  std::vector<float> out(static_cast<size_t>(steps + 1));
  // The first sigma is 1 - kLow, about 0.99988. The last would be 1 - kHigh, about 0.00055, so it
  // is overwritten with 0.
  for (int64_t k = 0; k <= steps; ++k) out[k] = static_cast<float>(1 - f[steps - k]);
  out.back() = 0.0f;
  return out;
}

}  // namespace ideogram4::Ideogram4Schedule

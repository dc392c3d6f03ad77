/*
 * Rotates pairs of values along the last dimension of a tensor by position-dependent angles, and
 * builds the cosine and sine tables for those angles. ropeRotateHalf pairs element i with element
 * i + r/2, while ropeInterleaved pairs neighbours 2i and 2i + 1, so the two are not
 * interchangeable on the same data. Both compute in float32 and return the type of x. ropeTable
 * gives one column per pair.
 */
#include "VelmoraCore/Compute/Compute.hpp"

#include <cmath>
#include <stdexcept>

namespace core {

at::Tensor ropeRotateHalf(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                          int64_t rotaryDim) {
  const int64_t d = x.size(-1);
  const int64_t r = rotaryDim == 0 ? d : rotaryDim;
  if (r <= 0 || r > d || r % 2 != 0) {
    throw std::invalid_argument("rope: rotary width " + std::to_string(r) +
                                " for a head width of " + std::to_string(d));
  }
  at::Tensor c = cos.to(at::kFloat);
  at::Tensor s = sin.to(at::kFloat);
  // Tables with one column per pair are doubled so that both halves of the rotated width see the
  // same angle: for r = 8, 4 columns become 8. Tables of another width are used as they come.
  if (c.size(-1) == r / 2) {
    c = at::cat({c, c}, -1);
    s = at::cat({s, s}, -1);
  }
  const at::Tensor xr = x.narrow(-1, 0, r).to(at::kFloat);
  const at::Tensor x1 = xr.narrow(-1, 0, r / 2);
  const at::Tensor x2 = xr.narrow(-1, r / 2, r / 2);
  at::Tensor y = xr * c + at::cat({-x2, x1}, -1) * s;
  // Values past the rotary width pass through unrotated.
  if (r < d) y = at::cat({y, x.narrow(-1, r, d - r).to(at::kFloat)}, -1);
  return y.to(x.scalar_type());
}

at::Tensor ropeInterleaved(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t d = x.size(-1);
  if (d % 2 != 0) throw std::invalid_argument("rope: odd head width " + std::to_string(d));
  const at::Tensor xf = x.to(at::kFloat).unflatten(-1, {d / 2, 2});
  const at::Tensor even = xf.select(-1, 0);
  const at::Tensor odd = xf.select(-1, 1);
  const at::Tensor c = cos.to(at::kFloat);
  const at::Tensor s = sin.to(at::kFloat);
  const at::Tensor y = at::stack({even * c - odd * s, even * s + odd * c}, -1);
  return y.flatten(-2).to(x.scalar_type());
}

std::pair<at::Tensor, at::Tensor> ropeTable(const at::Tensor& positions, int64_t dims,
                                            float theta) {
  const int64_t half = dims / 2;
  std::vector<float> inv(half);
  for (int64_t i = 0; i < half; ++i) {
    // For dims = 8 and theta = 10000 the exponents 0, 0.25, 0.5, 0.75 give about 1, 0.1, 0.01,
    // 0.001.
    inv[i] = 1.0f / powf(theta, static_cast<float>(2 * i) / static_cast<float>(dims));
  }
  const at::Tensor pos = positions.to(at::kFloat).contiguous().reshape({-1});
  const int64_t n = pos.numel();
  at::Tensor c = at::empty({n, half}, at::kFloat);
  at::Tensor s = at::empty({n, half}, at::kFloat);
  const float* p = pos.data_ptr<float>();
  float* cp = c.data_ptr<float>();
  float* sp = s.data_ptr<float>();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t f = 0; f < half; ++f) {
      const float angle = p[i] * inv[f];
      cp[i * half + f] = cosf(angle);
      sp[i * half + f] = sinf(angle);
    }
  }
  return {c, s};
}

}  // namespace core

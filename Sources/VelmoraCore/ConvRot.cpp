/*
 * Grows a Hadamard matrix fourfold at a time from a fixed 4 x 4 block, scales it, and multiplies
 * it onto consecutive groups of a tensor's last axis.
 */
#include "VelmoraCore/ConvRot.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace core::ConvRot {

bool isGroup(int64_t g) {
  if (g < 4) return false;
  while (g % 4 == 0) g /= 4;
  // Only a pure power of 4 divides down to 1: 64 does, while 48 stops at 3.
  return g == 1;
}

std::vector<float> hadamard(int64_t g) {
  if (!isGroup(g)) {
    throw std::invalid_argument("ConvRot group " + std::to_string(g) + " is not a power of 4");
  }
  static const float h4[4][4] = {{1, 1, 1, -1}, {1, 1, -1, 1}, {1, -1, 1, 1}, {-1, 1, 1, 1}};
  std::vector<float> h(h4[0], h4[0] + 16);
  for (int64_t size = 4; size < g; size *= 4) {
    const int64_t next = size * 4;
    std::vector<float> k(static_cast<size_t>(next * next));
    for (int64_t i = 0; i < size; ++i)
      for (int64_t j = 0; j < size; ++j)
        for (int p = 0; p < 4; ++p)
          for (int q = 0; q < 4; ++q) k[(4 * i + p) * next + 4 * j + q] = h[i * size + j] * h4[p][q];
    h = std::move(k);
  }
  // Entries are still 1 or -1 here, so one factor gives each row unit length: for g = 16 they
  // become 0.25 or -0.25.
  const float norm = 1.0f / std::sqrt(static_cast<float>(g));
  for (float& v : h) v *= norm;
  return h;
}

at::Tensor hadamardTensor(int64_t g) {
  std::vector<float> h = hadamard(g);
  return at::tensor(h, at::kFloat).reshape({g, g});
}

at::Tensor rotate(const at::Tensor& x, const at::Tensor& matrix, int64_t group) {
  const at::Tensor grouped = x.reshape({-1, x.size(-1) / group, group});
  return at::matmul(grouped, matrix).reshape(x.sizes());
}

}  // namespace core::ConvRot

/*
 * Chooses the softmax loops by CPU class: AVX-512 or AVX2 kernels where the CPU has them, else a
 * scalar loop for whole rows. The tile steps have no scalar form.
 */
#include "VelmoraCore/Compute/Softmax.hpp"

#include "VelmoraCore/Compute/CpuClass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::detail {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void softmaxPortable(float* row, int64_t n, float scale) {
  float m = kNegInf;
  for (int64_t j = 0; j < n; ++j) m = std::max(m, row[j]);
  // Holds for an empty row or one of only -inf; the sum would be 0 and the division below would
  // give NaN.
  if (m == kNegInf) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    // With the maximum subtracted, the largest finite score contributes exp(0) = 1, so the sum
    // cannot vanish or overflow through large scores.
    const float e = row[j] == kNegInf ? 0.0f : std::exp((row[j] - m) * scale);
    row[j] = e;
    sum += e;
  }
  const float inv = 1.0f / sum;
  for (int64_t j = 0; j < n; ++j) row[j] *= inv;
}

// The tile steps need a lane width; callers hold at least AVX2.
const SoftmaxKernels& lanes() { return cpuClassAtLeast(CpuClass::avx512) ? softmaxAvx512() : softmaxAvx2(); }

}  // namespace

void softmaxRow(float* row, int64_t n, float scale) {
  if (cpuClassAtLeast(CpuClass::avx2)) lanes().row(row, n, scale);
  else softmaxPortable(row, n, scale);
}

float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, uint16_t* p) {
  return lanes().tileBfloat16(x, n, padded, scale, max, sum, p);
}

float softmaxTileRow(const float* x, int64_t n, int64_t padded, float scale, float& max,
                     float& sum, float* p) {
  return lanes().tile(x, n, padded, scale, max, sum, p);
}

}  // namespace core::detail

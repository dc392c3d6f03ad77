#include "VelmoraCore/Compute/Sigmoid.hpp"

#include <ATen/ATen.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "VelmoraCore/Compute/Avx512.hpp"

namespace core {
namespace detail {
void sigmoidVectorsAvx512(float* x, int64_t n);
}  // namespace detail

namespace {

void ownSigmoid(float* x, int64_t n) {
  const int64_t whole = n / kSigmoidVectorStep * kSigmoidVectorStep;
  detail::sigmoidVectorsAvx512(x, whole);
  for (int64_t i = whole; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

// Whether ours gives ATen's bits here: the vector math library and ATen's choice of vector width
// are the machine's, so they are checked, not assumed, over values across the sigmoid's range,
// its saturation, zeros, infinities and a scalar tail.
bool matchesAten() {
  if (!avx512::supported()) return false;
  std::vector<float> probe;
  for (int i = -4000; i <= 4000; ++i) probe.push_back(static_cast<float>(i) * 0.0237f);
  for (const float v : {0.0f, -0.0f, 88.7f, -88.7f, 104.0f, -104.0f, 1e-30f, -1e-30f,
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    probe.push_back(v);
  }
  std::vector<float> ours = probe;
  at::from_blob(probe.data(), {static_cast<int64_t>(probe.size())}, at::kFloat).sigmoid_();
  ownSigmoid(ours.data(), static_cast<int64_t>(ours.size()));
  return std::memcmp(probe.data(), ours.data(), probe.size() * sizeof(float)) == 0;
}

}  // namespace

void sigmoidInPlace(float* x, int64_t n) {
  static const bool own = matchesAten();
  if (own) return ownSigmoid(x, n);
  at::from_blob(x, {n}, at::kFloat).sigmoid_();
}

}  // namespace core

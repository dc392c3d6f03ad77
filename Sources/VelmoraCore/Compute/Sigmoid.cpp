#include "VelmoraCore/Compute/Sigmoid.hpp"

#include <ATen/ATen.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/SleefExp.hpp"

namespace core {
namespace detail {
void sigmoidVectorsAvx512(float* x, int64_t n);
}  // namespace detail

namespace {

// The lanes our vector steps take: ATen's own width on this CPU, where the class reaches it.
enum class Lanes { aten, avx2, avx512 };

// ATen's vector loop takes two vectors at a step, the scalar step the rest.
AVX2_TARGET void sigmoidVectorsAvx2(float* x, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int64_t i = 0; i + 8 <= n; i += 8) {
    const __m256 e = detail::sleefExp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
}

void ownSigmoid(float* x, int64_t n, Lanes lanes) {
  const int64_t step = lanes == Lanes::avx512 ? 32 : 16;
  const int64_t whole = n / step * step;
  if (lanes == Lanes::avx512) detail::sigmoidVectorsAvx512(x, whole);
  else sigmoidVectorsAvx2(x, whole);
  for (int64_t i = whole; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

// Whether ours on these lanes gives ATen's bits here: the vector math library and ATen's choice of
// vector width are the machine's, so they are checked, not assumed, over values across the
// sigmoid's range, its saturation, zeros, infinities and a scalar tail.
bool matchesAten(Lanes lanes) {
  std::vector<float> probe;
  for (int i = -4000; i <= 4000; ++i) probe.push_back(static_cast<float>(i) * 0.0237f);
  for (const float v : {0.0f, -0.0f, 88.7f, -88.7f, 104.0f, -104.0f, 1e-30f, -1e-30f,
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    probe.push_back(v);
  }
  std::vector<float> ours = probe;
  at::from_blob(probe.data(), {static_cast<int64_t>(probe.size())}, at::kFloat).sigmoid_();
  ownSigmoid(ours.data(), static_cast<int64_t>(ours.size()), lanes);
  return std::memcmp(probe.data(), ours.data(), probe.size() * sizeof(float)) == 0;
}

Lanes lanesHere() {
  if (avx512::supported()) {
    static const bool own = matchesAten(Lanes::avx512);
    if (own) return Lanes::avx512;
  }
  if (avx2::supported()) {
    static const bool own = matchesAten(Lanes::avx2);
    if (own) return Lanes::avx2;
  }
  return Lanes::aten;
}

}  // namespace

void sigmoidInPlace(float* x, int64_t n) {
  const Lanes lanes = lanesHere();
  if (lanes != Lanes::aten) return ownSigmoid(x, n, lanes);
  at::from_blob(x, {n}, at::kFloat).sigmoid_();
}

}  // namespace core

// Built with AVX2 and FMA enabled (the vector math header declares its 8-lane sine only then), so
// this file holds nothing else and runs only behind its caller's CPU check: the 16-lane piece of
// H3AudioActivationLanes.cpp on 8 lanes, step for step.
#include "H3/H3AudioActivationLanes.hpp"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>

namespace h3::audiolanes {

void piece8(const float* x, int64_t l, const Filters& f, float alpha, float inv, int64_t n0, int64_t n1,
            float* scratch, float* out) {
  // E[i] and O[i] are the snaked even and odd upsampled samples of t = n0 - 3 + i, i < w, with
  // the edge samples' values outside [0, l); xs[j] is x[n0 - 6 + j] with the row's edges repeated.
  const int64_t w = n1 - n0 + 6, lanes = (w + 7) / 8 * 8;
  float* xs = scratch;
  float* e = xs + lanes + 8;
  float* o = e + lanes + 8;
  for (int64_t j = 0; j < lanes + 8; ++j) xs[j] = x[std::clamp<int64_t>(n0 - 6 + j, 0, l - 1)];
  const __m256 va = _mm256_set1_ps(alpha), vinv = _mm256_set1_ps(inv);
  auto snake = [&](__m256 v) {
    const __m256 s = Sleef_sinf8_u35(_mm256_mul_ps(va, v));
    return _mm256_fmadd_ps(_mm256_mul_ps(s, s), vinv, v);
  };
  for (int64_t i = 0; i < lanes; i += 8) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (int r = 0; r < 6; ++r) {
      a = _mm256_fmadd_ps(_mm256_set1_ps(f.odd[r]), _mm256_loadu_ps(xs + i + 5 - r), a);
      b = _mm256_fmadd_ps(_mm256_set1_ps(f.even[r]), _mm256_loadu_ps(xs + i + 6 - r), b);
    }
    _mm256_storeu_ps(e + i, snake(a));
    _mm256_storeu_ps(o + i, snake(b));
  }
  // Before the row, the first snaked sample; past it, the last.
  const int64_t first = 3 - n0, last = l - 1 - n0 + 3;
  for (int64_t i = 0; i < w; ++i) {
    if (i < first) e[i] = o[i] = e[first];
    if (i > last) e[i] = o[i] = o[last];
  }
  for (int64_t n = n0; n < n1; n += 8) {
    const int64_t i = n - n0;
    __m256 sum = _mm256_setzero_ps();
    for (int a = 0; a < 6; ++a) {
      sum = _mm256_fmadd_ps(_mm256_set1_ps(f.down[2 * a]), _mm256_loadu_ps(o + i + a), sum);
      sum = _mm256_fmadd_ps(_mm256_set1_ps(f.down[2 * a + 1]), _mm256_loadu_ps(e + i + a + 1), sum);
    }
    if (n1 - n >= 8) {
      _mm256_storeu_ps(out + n, sum);
    } else {
      alignas(32) float tail[8];
      _mm256_store_ps(tail, sum);
      for (int64_t k = 0; k < n1 - n; ++k) out[n + k] = tail[k];
    }
  }
}

}  // namespace h3::audiolanes

// Built with AVX-512 F enabled (the vector math header declares its 16-lane sine only then), so
// this file holds nothing else and runs only behind its caller's CPU check.
#include "H3/H3AudioActivationLanes.hpp"

#include "VelmoraCore/Compute/Sleef16.hpp"

#include <algorithm>

namespace h3::audiolanes {

void piece(const float* x, int64_t l, const Filters& f, float alpha, float inv, int64_t n0, int64_t n1,
           float* scratch, float* out) {
  // E[i] and O[i] are the snaked even and odd upsampled samples of t = n0 - 3 + i, i < w, with
  // the edge samples' values outside [0, l); xs[j] is x[n0 - 6 + j] with the row's edges repeated.
  const int64_t w = n1 - n0 + 6, lanes = (w + 15) / 16 * 16;
  float* xs = scratch;
  float* e = xs + lanes + 16;
  float* o = e + lanes + 16;
  for (int64_t j = 0; j < lanes + 16; ++j) xs[j] = x[std::clamp<int64_t>(n0 - 6 + j, 0, l - 1)];
  const __m512 va = _mm512_set1_ps(alpha), vinv = _mm512_set1_ps(inv);
  auto snake = [&](__m512 v) {
    const __m512 s = Sleef_sinf16_u35(_mm512_mul_ps(va, v));
    return _mm512_fmadd_ps(_mm512_mul_ps(s, s), vinv, v);
  };
  for (int64_t i = 0; i < lanes; i += 16) {
    __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
    for (int r = 0; r < 6; ++r) {
      a = _mm512_fmadd_ps(_mm512_set1_ps(f.odd[r]), _mm512_loadu_ps(xs + i + 5 - r), a);
      b = _mm512_fmadd_ps(_mm512_set1_ps(f.even[r]), _mm512_loadu_ps(xs + i + 6 - r), b);
    }
    _mm512_storeu_ps(e + i, snake(a));
    _mm512_storeu_ps(o + i, snake(b));
  }
  // Before the row, the first snaked sample; past it, the last.
  const int64_t first = 3 - n0, last = l - 1 - n0 + 3;
  for (int64_t i = 0; i < w; ++i) {
    if (i < first) e[i] = o[i] = e[first];
    if (i > last) e[i] = o[i] = o[last];
  }
  for (int64_t n = n0; n < n1; n += 16) {
    const int64_t i = n - n0;
    __m512 sum = _mm512_setzero_ps();
    for (int a = 0; a < 6; ++a) {
      sum = _mm512_fmadd_ps(_mm512_set1_ps(f.down[2 * a]), _mm512_loadu_ps(o + i + a), sum);
      sum = _mm512_fmadd_ps(_mm512_set1_ps(f.down[2 * a + 1]), _mm512_loadu_ps(e + i + a + 1), sum);
    }
    const __mmask16 keep = n1 - n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n1 - n)) - 1);
    _mm512_mask_storeu_ps(out + n, keep, sum);
  }
}

}  // namespace h3::audiolanes

// The float16 rows on eight F16C lanes: each in float32 and rounded once, as the float32 chain
// has it (built without FMA contraction, so the scalar tails match the portable loops too).
#include <immintrin.h>

#include "H3/H3FusedRows.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace h3::fusedrows {
namespace {

using core::detail::fromFloat;
using core::detail::toFloat;

__attribute__((target("avx2,fma,f16c"))) inline __m256 loadHalf8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) inline void storeHalf8(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

}  // namespace

__attribute__((target("avx2,fma,f16c"))) void gatedAddHalf(const c10::Half* x, const c10::Half* y,
                                                           const c10::Half* gate, c10::Half* out, int64_t width) {
  int64_t j = 0;
  for (; j + 8 <= width; j += 8) {
    storeHalf8(out + j, _mm256_add_ps(loadHalf8(x + j), _mm256_mul_ps(loadHalf8(y + j), loadHalf8(gate + j))));
  }
  for (; j < width; ++j) out[j] = fromFloat<c10::Half>(toFloat(x[j]) + toFloat(y[j]) * toFloat(gate[j]));
}

__attribute__((target("avx2,fma,f16c"))) void productHalf(const float* a, const c10::Half* b, c10::Half* out,
                                                          int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) storeHalf8(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), loadHalf8(b + i)));
  for (; i < n; ++i) out[i] = fromFloat<c10::Half>(a[i] * toFloat(b[i]));
}

bool halfAvailable() { return core::avx2::hasF16c(); }

}  // namespace h3::fusedrows

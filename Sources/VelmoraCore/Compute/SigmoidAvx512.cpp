// The vector steps of ATen's float32 sigmoid on AVX-512. This file alone is built with AVX-512 F
// enabled (the vector math header declares its 16-lane forms only then), so it holds nothing
// else and runs only behind the CPU check of its caller.
#include "VelmoraCore/Compute/Sleef16.hpp"

#include <cstdint>

namespace core::detail {

void sigmoidVectorsAvx512(float* x, int64_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i + 16 <= n; i += 16) {
    const __m512 e = Sleef_expf16_u10(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_loadu_ps(x + i)));
    _mm512_storeu_ps(x + i, _mm512_div_ps(one, _mm512_add_ps(one, e)));
  }
}

}  // namespace core::detail

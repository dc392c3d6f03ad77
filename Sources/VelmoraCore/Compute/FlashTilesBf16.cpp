// The flash attention's bfloat16 pair tiles: products by AVX-512 BF16 dot products of key or
// value pairs, float32 sums.
#include "VelmoraCore/Compute/FlashTiles.hpp"

#include "VelmoraCore/Compute/Avx512Target.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

#include <immintrin.h>

#include <cstring>

namespace core::detail::flash {
namespace {

#define BF16_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512bf16")
constexpr int64_t kLanes = 16;

// scores[kMr][kBlockKeys] = query panel [pair][kMr] times NV key tiles [pair][16].
template <int NV>
BF16_TARGET void scoreTile(const uint32_t* q, const uint32_t* keys, int64_t pairs, float* scores) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_setzero_ps();
  // The NV key tiles lie one after another, each of pairs * 16 words: with 32 pairs, tile 1 starts
  // 512 words after tile 0.
  const int64_t tileStride = pairs * kLanes;
  for (int64_t d = 0; d < pairs; ++d) {
    __m512bh b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = (__m512bh)_mm512_loadu_si512(keys + j * tileStride + d * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      // Broadcasting the 32-bit word keeps both bfloat16 values of the query pair together, so
      // each lane multiplies them by its own key's pair.
      const __m512bh a = (__m512bh)_mm512_set1_epi32(static_cast<int>(q[d * kMr + r]));
#pragma GCC unroll 4
      // Each lane adds both products of its pair to a float32 sum, so the sums are never rounded
      // to bfloat16.
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_dpbf16_ps(c[r][j], a, b[j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(scores + r * kBlockKeys + j * kLanes, c[r][j]);
}

// out[kMr][NV * 16] (row stride ldo) = out * factor[r] + probabilities [kMr][keys] (bfloat16,
// row stride kBlockKeys) times values [key pair][valueStride].
template <int NV>
BF16_TARGET void valueTile(const uint16_t* probs, const uint32_t* values, int64_t valueStride,
                           int64_t keyPairs, const float* factor, float* out, int64_t ldo) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    const __m512 f = _mm512_set1_ps(factor[r]);
#pragma GCC unroll 4
    // The old output is read even for a factor of 0, and 0 times NaN or infinity is NaN, so out
    // must hold finite numbers before the first call.
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_mul_ps(_mm512_loadu_ps(out + r * ldo + j * kLanes), f);
  }
  for (int64_t kp = 0; kp < keyPairs; ++kp) {
    __m512bh b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = (__m512bh)_mm512_loadu_si512(values + kp * valueStride + j * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      uint32_t pair;
      // Takes the probabilities of keys 2 * kp and 2 * kp + 1 as one word: kp = 3 reads keys 6 and
      // 7. Both slots are always read, so an odd key count needs its last pair filled in probs and
      // values alike.
      std::memcpy(&pair, probs + r * kBlockKeys + 2 * kp, 4);
      const __m512bh a = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_dpbf16_ps(c[r][j], a, b[j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(out + r * ldo + j * kLanes, c[r][j]);
}

}  // namespace

const TileKernels<uint16_t>& bfloat16PairTiles() {
  // The tables are indexed by vector count, so entry 0 stays null and must not be called. Four
  // vectors take 24 sums, 4 loaded vectors and a broadcast, 29 of the 32 registers.
  static const TileKernels<uint16_t> k{kLanes,
                                       2,
                                       4,
                                       {nullptr, scoreTile<1>, scoreTile<2>, scoreTile<3>, scoreTile<4>},
                                       {nullptr, valueTile<1>, valueTile<2>, valueTile<3>, valueTile<4>},
                                       softmaxAvx512().tileBfloat16};
  return k;
}

}  // namespace core::detail::flash

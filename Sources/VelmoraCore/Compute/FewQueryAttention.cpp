#include "VelmoraCore/Compute/FewQueryAttention.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

namespace core::detail {
namespace {

// The eight-lane loops also read float16 (F16C).
#define FEW_TARGET __attribute__((target("avx2,fma,f16c")))

using avx2::load8;
using avx2::sum8;

FEW_TARGET inline __m256 load8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One key/value head's operands: row r of its queries, key or value j.
template <typename T>
struct Head {
  const float* q;  // [rows, width] float32; null where the scores read qb
  const T* k;
  const T* v;
  int64_t keyStride, valueStride;
  // For scores in column pairs: the queries in bfloat16 [rows, width], and as float32 in pieces
  // of sixteen columns, the eight odd columns then the eight even ones.
  const c10::BFloat16* qb = nullptr;
  const float* split = nullptr;
};

// scores[r * keys + j] = q_r . k_j for every row and keys [from, keys).
template <typename T>
FEW_TARGET void scoresOf(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, float* scores,
                          int64_t from = 0) {
  const int64_t whole = width / 8 * 8;
  for (int64_t j = from; j < keys; ++j) {
    const T* kj = h.k + j * h.keyStride;
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      const int64_t n = std::min<int64_t>(4, rows - r0);
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (int64_t c = 0; c < whole; c += 8) {
        const __m256 kv = load8(kj + c);
        for (int64_t r = 0; r < n; ++r) acc[r] = _mm256_fmadd_ps(load8(h.q + (r0 + r) * width + c), kv, acc[r]);
      }
      for (int64_t r = 0; r < n; ++r) {
        float s = sum8(acc[r]);
        for (int64_t c = whole; c < width; ++c) s = std::fma(h.q[(r0 + r) * width + c], toFloat(kj[c]), s);
        scores[(r0 + r) * keys + j] = s;
      }
    }
  }
}

// out[r] = sum_j p[r, j] v_j; keys of weight 0 are skipped, so masked values never reach a row.
template <typename T>
FEW_TARGET void valuesOf(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, const float* p, float* out) {
  const int64_t whole = width / 8 * 8;
  std::fill(out, out + rows * width, 0.0f);
  for (int64_t j = 0; j < keys; ++j) {
    const T* vj = h.v + j * h.valueStride;
    for (int64_t r = 0; r < rows; ++r) {
      const float w = p[r * keys + j];
      if (w == 0.0f) continue;
      const __m256 wv = _mm256_set1_ps(w);
      float* o = out + r * width;
      for (int64_t c = 0; c < whole; c += 8) _mm256_storeu_ps(o + c, _mm256_fmadd_ps(wv, load8(vj + c), load8(o + c)));
      for (int64_t c = whole; c < width; ++c) o[c] = std::fma(w, toFloat(vj[c]), o[c]);
    }
  }
}

// Scores of bfloat16 queries and keys whose width is whole blocks of 32 columns take the sums of
// the AVX-512 BF16 dot product, which needs half the instructions: lane l of sixteen adds, block
// by block, column 2l + 1 and then column 2l by fused multiply-adds; lanes l and l + 8 then meet,
// and the eight sums meet as sum8's. The eight-lane loops here take the same additions, half a
// block per register, on CPUs without that product. (It also flushes subnormal terms to zero, so
// the two part only where a score's terms fall below 1e-38.)
bool pairedScores(const at::Tensor& q, const at::Tensor& k, int64_t width) {
  return q.scalar_type() == at::kBFloat16 && k.scalar_type() == at::kBFloat16 && width % 32 == 0;
}

// Head::split for rows of bfloat16 queries.
FEW_TARGET void splitQueries(const c10::BFloat16* q, int64_t rows, int64_t width, float* split) {
  for (int64_t i = 0; i < rows * width; i += 16) {
    __m256 even, odd;
    avx2::load16Split(q + i, even, odd);
    _mm256_storeu_ps(split + i, odd);
    _mm256_storeu_ps(split + i + 8, even);
  }
}

// scoresOf in column pairs, for keys [from, keys).
FEW_TARGET void pairScoresOf(const Head<c10::BFloat16>& h, int64_t rows, int64_t keys, int64_t width, float* scores,
                              int64_t from = 0) {
  // Up to four rows share each split of the key's columns.
  for (int64_t j = from; j < keys; ++j) {
    const c10::BFloat16* kj = h.k + j * h.keyStride;
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      const int64_t n = std::min<int64_t>(4, rows - r0);
      __m256 low[4], high[4];
      for (int64_t r = 0; r < n; ++r) low[r] = high[r] = _mm256_setzero_ps();
      for (int64_t c = 0; c < width; c += 32) {
        __m256 even, odd, even2, odd2;
        avx2::load16Split(kj + c, even, odd);
        avx2::load16Split(kj + c + 16, even2, odd2);
        for (int64_t r = 0; r < n; ++r) {
          const float* q = h.split + (r0 + r) * width + c;
          low[r] = _mm256_fmadd_ps(_mm256_loadu_ps(q + 8), even, _mm256_fmadd_ps(_mm256_loadu_ps(q), odd, low[r]));
          high[r] = _mm256_fmadd_ps(_mm256_loadu_ps(q + 24), even2, _mm256_fmadd_ps(_mm256_loadu_ps(q + 16), odd2, high[r]));
        }
      }
      for (int64_t r = 0; r < n; ++r) scores[(r0 + r) * keys + j] = sum8(_mm256_add_ps(low[r], high[r]));
    }
  }
}

// The AVX-512 loops also call the eight-lane helpers, so they carry AVX2 as well.
#define WIDE_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512dq,avx2,fma,f16c")

bool cpuHasAvx512() { return avx512::hasDq() && avx2::supported(); }

using avx512::load16;
WIDE_TARGET inline __m512 load16(const c10::Half* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// Eight values of a and eight of b, as the low and high halves.
WIDE_TARGET inline __m512 loadPair(const float* a, const float* b) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a)), _mm256_loadu_ps(b), 1);
}
WIDE_TARGET inline __m512 loadPair(const c10::Half* a, const c10::Half* b) {
  return _mm512_cvtph_ps(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a)));
}
WIDE_TARGET inline __m512 loadPair(const c10::BFloat16* a, const c10::BFloat16* b) {
  const __m256i both = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b), reinterpret_cast<const __m128i*>(a));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(both), 16));
}

// Keys ahead of the one read that the loops ask the memory for: the cache of a long song comes
// from memory, one key/value head after another, faster than the hardware prefetcher runs ahead.
// The nearer request fills the first-level cache; the further one, into the outer caches only,
// keeps more lines in flight than the first level's fill buffers hold.
constexpr int64_t kKeysAhead = 16, kKeysAheadOuter = 56;

// Asks for the first `bytes` of the rows kKeysAhead and kKeysAheadOuter after row j (which starts
// at row), those of them that come before keys. Forced inline: a call from the vector loops would
// make them save their registers around it.
template <typename T>
__attribute__((always_inline)) inline void prefetchAhead(const T* row, int64_t j, int64_t keys, int64_t stride,
                                                         int64_t bytes) {
  if (j + kKeysAhead < keys) {
    const char* a = reinterpret_cast<const char*>(row + kKeysAhead * stride);
    for (int64_t b = 0; b < bytes; b += 64) avx2::prefetch(a + b);
  }
  if (j + kKeysAheadOuter < keys) {
    const char* a = reinterpret_cast<const char*>(row + kKeysAheadOuter * stride);
    for (int64_t b = 0; b < bytes; b += 64) avx2::prefetchOuter(a + b);
  }
}

// The rows of keys j ... j + N - 1 in k, and the requests for the rows ahead of them.
template <typename T, int N>
__attribute__((always_inline)) inline void keyRows(const Head<T>& h, int64_t j, int64_t keys, int64_t width,
                                                   const T* (&k)[N]) {
  const int64_t rowBytes = width * static_cast<int64_t>(sizeof(T));
  for (int i = 0; i < N; ++i) {
    k[i] = h.k + (j + i) * h.keyStride;
    prefetchAhead(k[i], j + i, keys, h.keyStride, rowBytes);
  }
}

// Within each key's quarter of a and b: [a's s0 + s2, s1 + s3, b's s0 + s2, s1 + s3].
WIDE_TARGET inline __m512 pairs(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// The sixteen sums of four rows by four keys, acc[r][p] holding keys 2p and 2p + 1 in its halves,
// stored as scores[r * keys + k]: every sum takes sum8's additions (lane i with lane i + 4, then
// the pairs two apart, then the last two), for all sixteen at once across registers instead of
// one horizontal sum at a time, which cost a quarter of the score loop.
WIDE_TARGET inline void storeSums4x4(const __m512 (&acc)[4][2], float* scores, int64_t keys) {
  // Each row's four keys, lanes i + 4 added to lanes i: [key 0 | key 1 | key 2 | key 3].
  __m512 half[4];
  for (int r = 0; r < 4; ++r) {
    const __m512 low = _mm512_shuffle_f32x4(acc[r][0], acc[r][1], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 high = _mm512_shuffle_f32x4(acc[r][0], acc[r][1], _MM_SHUFFLE(3, 1, 3, 1));
    half[r] = _mm512_add_ps(low, high);
  }
  const __m512 rows01 = pairs(half[0], half[1]), rows23 = pairs(half[2], half[3]);
  // [row 0, row 1, row 2, row 3] of each key, then turned to [key 0 ... key 3] of each row.
  const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(rows01, rows23, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_ps(rows01, rows23, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 byRow = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), sums);
  _mm_storeu_ps(scores, _mm512_castps512_ps128(byRow));
  _mm_storeu_ps(scores + keys, _mm512_extractf32x4_ps(byRow, 1));
  _mm_storeu_ps(scores + 2 * keys, _mm512_extractf32x4_ps(byRow, 2));
  _mm_storeu_ps(scores + 3 * keys, _mm512_extractf32x4_ps(byRow, 3));
}

// Rows r0 ... r0 + R - 1 of scoresOf for keys j ... j + 2P - 1, two keys in the halves of each
// register: each half sums what the eight-lane accumulator of its key sums there, in the same
// order, and meets as sum8 does, so both give the same bits. R and P are fixed so that the sums
// stay in registers; each broadcast query serves P pairs of keys.
template <typename T, int R, int P>
WIDE_TARGET void scorePairs512(const Head<T>& h, int64_t r0, int64_t j, int64_t keys, int64_t width, float* scores) {
  const int64_t whole = width / 8 * 8;
  const T* k[2 * P];
  keyRows(h, j, keys, width, k);
  __m512 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  for (int64_t c = 0; c < whole; c += 8) {
    __m512 kv[P];
    for (int p = 0; p < P; ++p) kv[p] = loadPair(k[2 * p] + c, k[2 * p + 1] + c);
    for (int r = 0; r < R; ++r) {
      const __m512 qv = _mm512_broadcast_f32x8(_mm256_loadu_ps(h.q + (r0 + r) * width + c));
      for (int p = 0; p < P; ++p) acc[r][p] = _mm512_fmadd_ps(qv, kv[p], acc[r][p]);
    }
  }
  if constexpr (R == 4 && P == 2) {
    if (whole == width) return storeSums4x4(acc, scores + r0 * keys + j, keys);
  }
  for (int r = 0; r < R; ++r) {
    const float* q = h.q + (r0 + r) * width;
    for (int p = 0; p < P; ++p) {
      const T* k0 = k[2 * p];
      const T* k1 = k[2 * p + 1];
      float s0 = sum8(_mm512_castps512_ps256(acc[r][p])), s1 = sum8(_mm512_extractf32x8_ps(acc[r][p], 1));
      for (int64_t c = whole; c < width; ++c) s0 = std::fma(q[c], toFloat(k0[c]), s0);
      for (int64_t c = whole; c < width; ++c) s1 = std::fma(q[c], toFloat(k1[c]), s1);
      scores[(r0 + r) * keys + j + 2 * p] = s0;
      scores[(r0 + r) * keys + j + 2 * p + 1] = s1;
    }
  }
}

#define PAIR_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,avx2,fma,f16c")

// Two keys' sixteen lanes folded as pairScoresOf folds them (lane l with lane l + 8), into the
// halves of one register: [a's eight sums | b's eight sums].
PAIR_TARGET inline __m512 foldPair(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Rows r0 ... r0 + R - 1 of pairScoresOf for keys j ... j + 3, by the BF16 dot product.
template <int R>
PAIR_TARGET __attribute__((always_inline)) inline void dotScores512(const Head<c10::BFloat16>& h, int64_t r0,
                                                                   int64_t j, int64_t keys, int64_t width,
                                                                   float* scores) {
  constexpr int K = 4;
  const c10::BFloat16* k[K];
  keyRows(h, j, keys, width, k);
  __m512 acc[R][K];
  for (int r = 0; r < R; ++r)
    for (int i = 0; i < K; ++i) acc[r][i] = _mm512_setzero_ps();
  for (int64_t c = 0; c < width; c += 32) {
    __m512bh kv[K];
    for (int i = 0; i < K; ++i) kv[i] = (__m512bh)_mm512_loadu_si512(k[i] + c);
    for (int r = 0; r < R; ++r) {
      const __m512bh qv = (__m512bh)_mm512_loadu_si512(h.qb + (r0 + r) * width + c);
      for (int i = 0; i < K; ++i) acc[r][i] = _mm512_dpbf16_ps(acc[r][i], qv, kv[i]);
    }
  }
  __m512 folded[R][2];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < 2; ++p) folded[r][p] = foldPair(acc[r][2 * p], acc[r][2 * p + 1]);
  if constexpr (R == 4) {
    storeSums4x4(folded, scores + r0 * keys + j, keys);
  } else {
    for (int r = 0; r < R; ++r)
      for (int p = 0; p < 2; ++p) {
        scores[(r0 + r) * keys + j + 2 * p] = sum8(_mm512_castps512_ps256(folded[r][p]));
        scores[(r0 + r) * keys + j + 2 * p + 1] = sum8(_mm512_extractf32x8_ps(folded[r][p], 1));
      }
  }
}

// Rows r0 ... r0 + R - 1 of dotScores512 for every whole four keys, in one loop.
template <int R>
PAIR_TARGET void dotScoreRows512(const Head<c10::BFloat16>& h, int64_t r0, int64_t keys, int64_t width,
                                 float* scores) {
  for (int64_t j = 0; j + 4 <= keys; j += 4) dotScores512<R>(h, r0, j, keys, width, scores);
}

PAIR_TARGET void dotScoresOf512(const Head<c10::BFloat16>& h, int64_t rows, int64_t keys, int64_t width,
                                float* scores) {
  for (int64_t r0 = 0; r0 < rows; r0 += 4) {
    switch (std::min<int64_t>(4, rows - r0)) {
      case 1: dotScoreRows512<1>(h, r0, keys, width, scores); break;
      case 2: dotScoreRows512<2>(h, r0, keys, width, scores); break;
      case 3: dotScoreRows512<3>(h, r0, keys, width, scores); break;
      default: dotScoreRows512<4>(h, r0, keys, width, scores); break;
    }
  }
  const int64_t whole = keys / 4 * 4;
  if (whole < keys) pairScoresOf(h, rows, keys, width, scores, whole);
}

template <typename T, int R>
WIDE_TARGET void scoreRows512(const Head<T>& h, int64_t r0, int64_t keys, int64_t width, float* scores) {
  int64_t j = 0;
  for (; j + 4 <= keys; j += 4) scorePairs512<T, R, 2>(h, r0, j, keys, width, scores);
  for (; j + 2 <= keys; j += 2) scorePairs512<T, R, 1>(h, r0, j, keys, width, scores);
}

template <typename T>
WIDE_TARGET void scoresOf512(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, float* scores) {
  for (int64_t r0 = 0; r0 < rows; r0 += 4) {
    switch (std::min<int64_t>(4, rows - r0)) {
      case 1: scoreRows512<T, 1>(h, r0, keys, width, scores); break;
      case 2: scoreRows512<T, 2>(h, r0, keys, width, scores); break;
      case 3: scoreRows512<T, 3>(h, r0, keys, width, scores); break;
      default: scoreRows512<T, 4>(h, r0, keys, width, scores); break;
    }
  }
  if (keys % 2 != 0) scoresOf(h, rows, keys, width, scores, keys - 1);
}

// Keys whose values the column tiles take in turn while they stay in the L1 cache, so that the
// tiles of a row share one read of it from memory.
constexpr int64_t kValueBlock = 64;

// Rows r0 ... r0 + R - 1 and columns c0 ... c0 + 16 C - 1 of valuesOf over keys [j0, j1), summed
// in registers and carried between blocks in out: every output adds its keys' terms in key order
// by the same fused multiply-adds, skipping the same keys of weight 0. Dense blocks have none, and
// skip the tests. The first tile of a block asks the memory for prefetchBytes of the rows ahead.
template <typename T, int R, int C, bool Dense>
WIDE_TARGET void valueTile(const Head<T>& h, int64_t keys, int64_t width, const float* p, float* out, int64_t r0,
                           int64_t c0, int64_t j0, int64_t j1, int64_t prefetchBytes) {
  __m512 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c)
      acc[r][c] = j0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(out + (r0 + r) * width + c0 + 16 * c);
  for (int64_t j = j0; j < j1; ++j) {
    const T* vj = h.v + j * h.valueStride + c0;
    prefetchAhead(vj, j, keys, h.valueStride, prefetchBytes);
    __m512 vv[C];
    for (int c = 0; c < C; ++c) vv[c] = load16(vj + 16 * c);
    for (int r = 0; r < R; ++r) {
      const float w = p[(r0 + r) * keys + j];
      if (!Dense && w == 0.0f) continue;
      const __m512 wv = _mm512_set1_ps(w);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(wv, vv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(out + (r0 + r) * width + c0 + 16 * c, acc[r][c]);
}

// Whether rows r0 ... r0 + R - 1 of p have no weight 0 in keys [j0, j1).
template <int R>
WIDE_TARGET bool denseBlock(const float* p, int64_t keys, int64_t r0, int64_t j0, int64_t j1) {
  const __m512 zero = _mm512_setzero_ps();
  for (int r = 0; r < R; ++r) {
    const float* row = p + (r0 + r) * keys;
    int64_t j = j0;
    for (; j + 16 <= j1; j += 16)
      if (_mm512_cmpeq_ps_mask(_mm512_loadu_ps(row + j), zero)) return false;
    for (; j < j1; ++j)
      if (row[j] == 0.0f) return false;
  }
  return true;
}

template <typename T, int R, bool Dense>
WIDE_TARGET void valueBlock(const Head<T>& h, int64_t keys, int64_t width, const float* p, float* out, int64_t r0,
                            int64_t j0, int64_t j1) {
  const int64_t whole16 = width / 16 * 16;
  const int64_t rowBytes = whole16 * static_cast<int64_t>(sizeof(T));
  int64_t c0 = 0;
  for (; c0 + 64 <= whole16; c0 += 64)
    valueTile<T, R, 4, Dense>(h, keys, width, p, out, r0, c0, j0, j1, c0 == 0 ? rowBytes : 0);
  for (; c0 < whole16; c0 += 16)
    valueTile<T, R, 1, Dense>(h, keys, width, p, out, r0, c0, j0, j1, c0 == 0 ? rowBytes : 0);
}

template <typename T, int R>
WIDE_TARGET void valueRows(const Head<T>& h, int64_t keys, int64_t width, const float* p, float* out, int64_t r0) {
  for (int64_t j0 = 0; j0 < keys; j0 += kValueBlock) {
    const int64_t j1 = std::min(keys, j0 + kValueBlock);
    if (denseBlock<R>(p, keys, r0, j0, j1)) valueBlock<T, R, true>(h, keys, width, p, out, r0, j0, j1);
    else valueBlock<T, R, false>(h, keys, width, p, out, r0, j0, j1);
  }
}

// valuesOf with the sums in registers, sixteen lanes wide; the columns past the last sixteen take
// valuesOf's fused multiply-adds one by one.
template <typename T>
WIDE_TARGET void valuesOf512(const Head<T>& h, int64_t rows, int64_t keys, int64_t width, const float* p,
                               float* out) {
  for (int64_t r0 = 0; r0 < rows; r0 += 4) {
    switch (std::min<int64_t>(4, rows - r0)) {
      case 1: valueRows<T, 1>(h, keys, width, p, out, r0); break;
      case 2: valueRows<T, 2>(h, keys, width, p, out, r0); break;
      case 3: valueRows<T, 3>(h, keys, width, p, out, r0); break;
      default: valueRows<T, 4>(h, keys, width, p, out, r0); break;
    }
  }
  const int64_t whole16 = width / 16 * 16;
  if (whole16 == width) return;
  for (int64_t r = 0; r < rows; ++r) std::fill(out + r * width + whole16, out + (r + 1) * width, 0.0f);
  for (int64_t j = 0; j < keys; ++j) {
    const T* vj = h.v + j * h.valueStride;
    for (int64_t r = 0; r < rows; ++r) {
      const float w = p[r * keys + j];
      if (w == 0.0f) continue;
      float* o = out + r * width;
      for (int64_t c = whole16; c < width; ++c) o[c] = std::fma(w, toFloat(vj[c]), o[c]);
    }
  }
}

// Multiply-adds below which one thread runs the whole call.
constexpr int64_t kSerialWork = int64_t{1} << 20;

// The scores of one key/value head's rows, by the sums its operands take.
template <typename T>
void scoreGroup(Head<T>& head, int64_t rows, int64_t keys, int64_t width, bool wide, std::vector<float>& split,
                float* scores) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    if (head.qb) {
      // The wide loops leave their last keys to the eight-lane ones, which also serve CPUs with
      // AVX-512 but not its BF16 dot product.
      split.resize(static_cast<size_t>(rows * width));
      splitQueries(head.qb, rows, width, split.data());
      head.split = split.data();
      if (wide && avx512::hasBf16()) return dotScoresOf512(head, rows, keys, width, scores);
      return pairScoresOf(head, rows, keys, width, scores);
    }
  }
  if (wide) scoresOf512(head, rows, keys, width, scores);
  else scoresOf(head, rows, keys, width, scores);
}

template <typename T, typename O>
void run(const at::Tensor& qf, const at::Tensor& qb, const at::Tensor& k, const at::Tensor& v,
         const AttentionGeometry& g, const FinishScores& finish, O* out, bool wide) {
  const int64_t rows = g.ratio * g.queries, groups = g.batch * g.kvHeads;
  const float* qp = qf.defined() ? qf.data_ptr<float>() : nullptr;
  const auto* qbp = qb.defined() ? qb.data_ptr<c10::BFloat16>() : nullptr;
  const T* kp = static_cast<const T*>(k.data_ptr());
  const T* vp = static_cast<const T*>(v.data_ptr());
  auto groupsOf = [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> scores, acc, split;
    scores.resize(static_cast<size_t>(rows * g.keys));
    acc.resize(static_cast<size_t>(rows * g.valueWidth));
    for (int64_t n = begin; n < end; ++n) {
      const int64_t b = n / g.kvHeads, kh = n % g.kvHeads, firstHead = kh * g.ratio;
      // The group's query rows are consecutive in q: heads firstHead ... + ratio, all queries.
      const int64_t firstRow = (b * g.heads + firstHead) * g.queries * g.width;
      Head<T> head{qp ? qp + firstRow : nullptr, kp + b * k.stride(0) + kh * k.stride(1),
                   vp + b * v.stride(0) + kh * v.stride(1), k.stride(2), v.stride(2),
                   qbp ? qbp + firstRow : nullptr};
      scoreGroup(head, rows, g.keys, g.width, wide, split, scores.data());
      for (int64_t r = 0; r < rows; ++r) finish(scores.data() + r * g.keys, b, firstHead + r / g.queries, r % g.queries);
      if (wide) valuesOf512(head, rows, g.keys, g.valueWidth, scores.data(), acc.data());
      else valuesOf(head, rows, g.keys, g.valueWidth, scores.data(), acc.data());
      O* o = out + n * rows * g.valueWidth;
      for (int64_t i = 0; i < rows * g.valueWidth; ++i) o[i] = fromFloat<O>(acc[i]);
    }
  };
  // A few short rows (a depth decoder's handful of keys) take less than waking the other threads,
  // which on a busy machine may first have to wait for a core.
  if (groups * rows * g.keys * (g.width + g.valueWidth) < kSerialWork) return groupsOf(0, groups);
  // Groups go to the threads as they come free: a thread that loses its core to another process
  // then holds up one group, not its fixed share.
  detail::forRowChunks(groups, 1, groupsOf);
}

template <typename T>
void runFor(const at::Tensor& qf, const at::Tensor& qb, const at::Tensor& k, const at::Tensor& v,
            const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out, bool wide) {
  switch (out.scalar_type()) {
    case at::kFloat: return run<T>(qf, qb, k, v, g, finish, out.data_ptr<float>(), wide);
    case at::kBFloat16: return run<T>(qf, qb, k, v, g, finish, out.data_ptr<c10::BFloat16>(), wide);
    default: return run<T>(qf, qb, k, v, g, finish, out.data_ptr<c10::Half>(), wide);
  }
}

}  // namespace

bool fewQueryAttentionTakes(const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g) {
  const auto t = k.scalar_type();
  return avx2::supported() && g.ratio * g.queries <= kFewQueryRows && t == v.scalar_type() &&
         (t == at::kFloat || t == at::kBFloat16 || (t == at::kHalf && avx2::hasF16c()));
}

void fewQueryAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                       const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out) {
  fewQueryAttention(q, k, v, g, finish, out, cpuHasAvx512() ? FewQueryPath::avx512 : FewQueryPath::avx2);
}

void fewQueryAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                       const AttentionGeometry& g, const FinishScores& finish, at::Tensor& out, FewQueryPath path) {
  if (path == FewQueryPath::avx512 && !cpuHasAvx512())
    throw std::invalid_argument("few-query attention: this CPU lacks AVX-512");
  const bool wide = path == FewQueryPath::avx512;
  const at::Tensor kc = k.stride(3) == 1 ? k : k.contiguous();
  const at::Tensor vc = v.stride(3) == 1 ? v : v.contiguous();
  // Scores in column pairs read the bfloat16 queries only; the others read them as float32.
  const at::Tensor qb = pairedScores(q, k, g.width) ? q.contiguous() : at::Tensor();
  const at::Tensor qf = qb.defined() ? at::Tensor() : q.to(at::kFloat).contiguous();
  switch (k.scalar_type()) {
    case at::kBFloat16: return runFor<c10::BFloat16>(qf, qb, kc, vc, g, finish, out, wide);
    case at::kHalf: return runFor<c10::Half>(qf, qb, kc, vc, g, finish, out, wide);
    default: return runFor<float>(qf, qb, kc, vc, g, finish, out, wide);
  }
}

}  // namespace core::detail

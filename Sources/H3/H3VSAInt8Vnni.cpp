/*
 * Runs the tile attention with byte dot products, from int8 codes to bfloat16 outputs. packTiles
 * must first fill the shared value quads and key biases, which the threads then only read. For a
 * query tile, Runner::begin resets its state, visit adds one key tile (integer scores, 8-bit
 * probabilities, weighted value sums) and finish normalises and writes the rows. The running
 * maximum, weight sum and accumulators carry over between visits, so the order of key tiles
 * affects the rounding.
 */
#include "H3/H3VSAInt8Vnni.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "H3/H3VSAInt8Exp2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

// run does not check the CPU itself, so available() must be true before it is called.
#define VNNI_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512vnni")

namespace h3::vsakernel::vnni {
namespace {

constexpr int64_t kT = 64, kD = 128;
constexpr int64_t kChannelQuads = kD / 4, kKeyQuads = kT / 4, kRowVectors = kT / 16;

VNNI_TARGET void packTile(const int8_t* k8, const uint8_t* v8, int8_t* quads, int32_t* bias) {
  // Flipping the top bit turns the stored byte v + 128 into signed v: 130 is 0x82 and becomes
  // 0x02.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (int64_t k4 = 0; k4 < kKeyQuads; ++k4) {
    const uint8_t* r = v8 + 4 * k4 * kD;
    for (int64_t c = 0; c < kD; c += 16) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + c));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + kD + c));
      const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 2 * kD + c));
      const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 3 * kD + c));
      // Byte unpacking pairs rows 0 with 1 and 2 with 3; the 16-bit unpacking below joins the
      // pairs, so each 32-bit word holds one channel of four consecutive keys. The four stores
      // cover channels c to c + 15 in order.
      const __m128i a = _mm_unpacklo_epi8(r0, r1), b = _mm_unpackhi_epi8(r0, r1);
      const __m128i e = _mm_unpacklo_epi8(r2, r3), f = _mm_unpackhi_epi8(r2, r3);
      int8_t* d = quads + (k4 * kD + c) * 4;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_xor_si128(_mm_unpacklo_epi16(a, e), flip));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_xor_si128(_mm_unpackhi_epi16(a, e), flip));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_xor_si128(_mm_unpacklo_epi16(b, f), flip));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm_xor_si128(_mm_unpackhi_epi16(b, f), flip));
    }
  }
  const __m512i ones = _mm512_set1_epi8(1);
  for (int64_t c = 0; c < kT; ++c) {
    // The unsigned operand is all ones, so the dot product simply sums the signed key codes.
    __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, _mm512_loadu_si512(k8 + c * kD));
    sum = _mm512_dpbusd_epi32(sum, ones, _mm512_loadu_si512(k8 + c * kD + 64));
    // Since (q + 128) * k = q * k + 128 * k, this is the excess to subtract. For q = -3 and k = 5:
    // 125 * 5 - 640 = -15.
    bias[c] = 128 * _mm512_reduce_add_epi32(sum);
  }
}

// The value tiles of the call as key quads [16][128 channels][4 keys] of v - 128, and 128 times each
// key's code sum, which takes the query's +128 offset out of the scores.
void packTiles(const Problem& p) {
  // Each tile writes its own slice of valueQuads and keyBias, so chunks can run in parallel. Both
  // buffers must be allocated by the caller.
  core::detail::forRowChunks(p.heads * p.blocks, 8, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t)
      packTile(p.k8 + t * kT * kD, p.v8 + t * kT * kD, p.valueQuads + t * kT * kD, p.keyBias + t * kT);
  });
}

// One query tile: its codes + 128 as channel quads [32][64 rows][4], the running softmax state of
// its rows and the float accumulators [128 channels][64 rows].
struct QueryTile {
  int64_t qb = 0;
  // One aligned load at a channel quad covers sixteen rows.
  alignas(64) uint32_t q[kChannelQuads * kT];
  alignas(64) float acc[kD * kT];
  // Running maximum score of each row, in base-2 exponent units. Both l and acc are relative to 2
  // to this power, so all three must be rescaled together.
  alignas(64) float m[kT];
  alignas(64) float l[kT];
  // One factor per sixteen rows, matching the four query scales of a tile.
  float sl2[kRowVectors] = {};
  NotFiniteReach reach;
};

// One key tile's visit: scores [64 keys][64 rows] and 8-bit probabilities as key quads
// [16][64 rows][4 keys].
struct Scratch {
  // Overwritten by each visit, so the query tiles of one thread can share it.
  alignas(64) int32_t s[kT * kT];
  alignas(64) uint32_t p[kKeyQuads * kT];
  alignas(64) float f[kT];
};

// A zero accumulator that the compiler cannot share with the others: GCC 12 otherwise copies
// every tied VNNI accumulator around each product, or spills them.
VNNI_TARGET inline __m512i zeroAccumulator() {
  __m512i z = _mm512_setzero_si512();
  AVX512_OPAQUE(z);
  return z;
}

// Scores of keys c0 .. c0 + C - 1 against all 64 rows over `quads` channel quads, minus each key's
// bias. The count comes in at run time (noipa): with the constant, GCC 12 spills the accumulators.
template <int C>
__attribute__((noipa)) VNNI_TARGET void scoreKeys(const uint32_t* q, const int8_t* k, const int32_t* bias, int64_t c0,
                                                  int64_t quads, int32_t* s) {
  // With C = 6 this makes 24 accumulators, plus four query vectors and one broadcast: 29 of the 32
  // registers.
  __m512i acc[C][kRowVectors];
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) acc[i][j] = zeroAccumulator();
  const int8_t* kc = k + c0 * kD;
  for (int64_t d4 = 0; d4 < quads; ++d4) {
    __m512i a[kRowVectors];
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) a[j] = _mm512_load_si512(q + d4 * kT + 16 * j);
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i) {
      int32_t word;
      std::memcpy(&word, kc + i * kD + 4 * d4, 4);
      const __m512i b = _mm512_set1_epi32(word);
#pragma GCC unroll 4
      // The instruction multiplies unsigned by signed bytes, which is why the query carries the
      // +128. Sums over 128 channels stay near four million at most, far inside int32.
      for (int j = 0; j < kRowVectors; ++j) acc[i][j] = _mm512_dpbusd_epi32(acc[i][j], a[j], b);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i) {
    const __m512i b = _mm512_set1_epi32(bias[c0 + i]);
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) _mm512_store_si512(s + (c0 + i) * kT + 16 * j, _mm512_sub_epi32(acc[i][j], b));
  }
}

VNNI_TARGET void scores(const uint32_t* q, const int8_t* k, const int32_t* bias, int32_t* s) {
  // Ten groups of six keys cover 0 to 59 and the last four finish the tile.
  for (int64_t c0 = 0; c0 < 60; c0 += 6) scoreKeys<6>(q, k, bias, c0, kChannelQuads, s);
  scoreKeys<4>(q, k, bias, 60, kChannelQuads, s);
}

// 2^x as the portable kernel takes it (the same IEEE steps on 16 lanes).
VNNI_TARGET inline __m512 exp2Fast(__m512 x) {
  // The bounds keep the exponent built below in the normal range. The constant is the second
  // operand, so a NaN comes out as -126.
  x = _mm512_max_ps(x, _mm512_set1_ps(-126.0f));
  x = _mm512_min_ps(x, _mm512_set1_ps(126.0f));
  const __m512 xi = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(x, xi);
  __m512 p = _mm512_fmadd_ps(f, _mm512_set1_ps(kExp2C5), _mm512_set1_ps(kExp2C4));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kExp2C3));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kExp2C2));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(kExp2C1));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  // Builds 2^floor(x) directly in the exponent field: x = 3.25 gives exponent 3 + 127, that is 8,
  // times about 1.19 from the polynomial, about 9.51.
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(xi), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
}

// The softmax step of rows 16j .. 16j + 15 over the tile's first klen keys: the tile maximum, the
// lazy rescale of the running maximum, the probabilities into the quads and the running sum.
VNNI_TARGET void softmaxRows(QueryTile& t, Scratch& w, int64_t j, int64_t klen, float sf) {
  const int32_t* s = w.s + 16 * j;
  __m512i mx = _mm512_load_si512(s);
  // Padding keys are left out because their zero codes score 0, which would beat real negative
  // scores. klen must be at least 1, as key 0 is read unconditionally.
  for (int64_t c = 1; c < klen; ++c) mx = _mm512_max_epi32(mx, _mm512_load_si512(s + c * kT));
  const __m512 bm = _mm512_mul_ps(_mm512_cvtepi32_ps(mx), _mm512_set1_ps(sf));
  __m512 m = _mm512_load_ps(t.m + 16 * j);
  // Rescales only when the new maximum is more than 8 above the old. From m = 3, bm = 10 leaves m
  // alone, while bm = 12 scales the row by 2^-9 and sets m to 12. On the first visit m is minus
  // infinity, so a finite bm takes this branch while l and acc are still zero.
  const __mmask16 grow = _mm512_cmp_ps_mask(bm, _mm512_add_ps(m, _mm512_set1_ps(8.0f)), _CMP_GT_OQ);
  alignas(64) float x[16], y[16];
  if (grow) {
    _mm512_store_ps(x, _mm512_sub_ps(m, bm));
    exp2Lanes<16>(x, y);
    // Rows that did not grow are multiplied by 1 and so keep their bits.
    const __m512 c = _mm512_mask_blend_ps(grow, _mm512_set1_ps(1.0f), _mm512_load_ps(y));
    _mm512_store_ps(t.l + 16 * j, _mm512_mul_ps(_mm512_load_ps(t.l + 16 * j), c));
    float* acc = t.acc + 16 * j;
    for (int64_t d = 0; d < kD; ++d) _mm512_store_ps(acc + d * kT, _mm512_mul_ps(_mm512_load_ps(acc + d * kT), c));
    m = _mm512_mask_blend_ps(grow, m, bm);
    _mm512_store_ps(t.m + 16 * j, m);
  }
  _mm512_store_ps(x, _mm512_sub_ps(bm, m));
  exp2Lanes<16>(x, y);
  // One probability step is worth 2^(bm - m) / 255 on the row's running scale; after the rescale
  // the exponent is at most 8.
  const __m512 f = _mm512_div_ps(_mm512_load_ps(y), _mm512_set1_ps(255.0f));
  _mm512_store_ps(w.f + 16 * j, f);
  // Shifts the scores so that the tile's best key lands at 255; a key 2 below it in base-2 units
  // gets 63.75, rounded to 64.
  const __m512 kb = _mm512_sub_ps(_mm512_set1_ps(kLog2of255), bm);
  const __m512 vsf = _mm512_set1_ps(sf);
  __m512i ps = _mm512_setzero_si512();
  for (int64_t c4 = 0; c4 * 4 < klen; ++c4) {
    __m512i word = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const int64_t c = 4 * c4 + i;
      // The remaining bytes of the word stay zero, so padding keys add nothing to the value
      // product.
      if (c >= klen) break;
      const __m512 e = exp2Fast(_mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_load_si512(s + c * kT)), vsf, kb));
      __m512 r = _mm512_roundscale_ps(e, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // A result slightly above 255 would otherwise spill into the next key's byte.
      r = _mm512_min_ps(_mm512_max_ps(r, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
      const __m512i pi = _mm512_cvtps_epi32(r);
      // Sums the rounded probabilities, not the exact ones, so the divisor in finish matches the
      // weights that values applies.
      ps = _mm512_add_epi32(ps, pi);
      word = _mm512_or_si512(word, _mm512_slli_epi32(pi, 8 * i));
    }
    _mm512_store_si512(w.p + c4 * kT + 16 * j, word);
  }
  const __m512 l = _mm512_load_ps(t.l + 16 * j);
  _mm512_store_ps(t.l + 16 * j, _mm512_fmadd_ps(_mm512_cvtepi32_ps(ps), f, l));
}

// acc[d][rows] += (P (v - 128))[rows][d] x f[rows] for channels d0 .. d0 + C - 1.
template <int C>
__attribute__((noipa)) VNNI_TARGET void valueChannels(const uint32_t* p, const int8_t* v, int64_t quads, int64_t d0,
                                                      const float* f, float* acc) {
  __m512i o[C][kRowVectors];
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) o[i][j] = zeroAccumulator();
  for (int64_t c4 = 0; c4 < quads; ++c4) {
    __m512i a[kRowVectors];
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) a[j] = _mm512_load_si512(p + c4 * kT + 16 * j);
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i) {
      int32_t word;
      // Takes four keys' signed values for one channel, in the byte order in which softmaxRows
      // packed their probabilities.
      std::memcpy(&word, v + (c4 * kD + d0 + i) * 4, 4);
      const __m512i b = _mm512_set1_epi32(word);
#pragma GCC unroll 4
      for (int j = 0; j < kRowVectors; ++j) o[i][j] = _mm512_dpbusd_epi32(o[i][j], a[j], b);
    }
  }
  // The sums leave the registers first, so that the accumulators' loop keeps them all there.
  alignas(64) int32_t sums[C][kRowVectors][16];
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < kRowVectors; ++j) _mm512_store_si512(sums[i][j], o[i][j]);
  // The sums are at most 64 * 255 * 128, below 2^24, so their conversion to float is exact.
  for (int i = 0; i < C; ++i) {
    float* row = acc + (d0 + i) * kT;
    for (int j = 0; j < kRowVectors; ++j)
      _mm512_store_ps(row + 16 * j, _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_load_si512(sums[i][j])),
                                                    _mm512_load_ps(f + 16 * j), _mm512_load_ps(row + 16 * j)));
  }
}

// Twenty-one groups of six channels reach 125 and the last two finish the 128.
VNNI_TARGET void values(const uint32_t* p, const int8_t* v, int64_t quads, const float* f, float* acc) {
  for (int64_t d0 = 0; d0 < 126; d0 += 6) valueChannels<6>(p, v, quads, d0, f, acc);
  valueChannels<2>(p, v, quads, 126, f, acc);
}

// The 16 x 16 block of floats at rows (stride ld) transposed in registers.
VNNI_TARGET void transpose16(const float* in, int64_t ld, __m512 out[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    const __m512 a = _mm512_load_ps(in + i * ld), b = _mm512_load_ps(in + (i + 1) * ld);
    // Pairs of rows are interleaved by float here and by double below, which transposes 4 x 4
    // blocks within the 128-bit lanes.
    t[i] = _mm512_unpacklo_ps(a, b);
    t[i + 1] = _mm512_unpackhi_ps(a, b);
  }
  __m512 u[16];
  for (int i = 0; i < 16; i += 4) {
    for (int h = 0; h < 2; ++h) {
      const __m512d a = _mm512_castps_pd(t[i + h]), b = _mm512_castps_pd(t[i + 2 + h]);
      u[i + 2 * h] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
      u[i + 2 * h + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    }
  }
  // u[4g + k] holds rows 4g .. 4g + 3 at columns k, k + 4, k + 8, k + 12 (in 128-bit lanes 0 .. 3).
  __m512 w[16];
  for (int g = 0; g < 4; g += 2)
    for (int k = 0; k < 4; ++k) {
      // 0x88 takes lanes 0 and 2 of both operands and 0xDD lanes 1 and 3. Two such rounds bring
      // the four row groups of one column together.
      w[4 * g + k] = _mm512_shuffle_f32x4(u[4 * g + k], u[4 * (g + 1) + k], 0x88);
      w[4 * (g + 1) + k] = _mm512_shuffle_f32x4(u[4 * g + k], u[4 * (g + 1) + k], 0xDD);
    }
  for (int k = 0; k < 4; ++k) {
    out[k] = _mm512_shuffle_f32x4(w[k], w[8 + k], 0x88);
    out[k + 8] = _mm512_shuffle_f32x4(w[k], w[8 + k], 0xDD);
    out[k + 4] = _mm512_shuffle_f32x4(w[4 + k], w[12 + k], 0x88);
    out[k + 12] = _mm512_shuffle_f32x4(w[4 + k], w[12 + k], 0xDD);
  }
}

// Holds no state that changes, so all threads share one instance and pass in their own QueryTile
// and Scratch. It keeps a reference to the Problem, which must outlive it.
class Runner {
 public:
  explicit Runner(const Problem& p) : p_(p), values_(p.valueQuads), bias_(p.keyBias) {}

  void begin(QueryTile& t, int64_t h, int64_t qb) const {
    t.qb = qb;
    const int8_t* q = p_.q8 + (h * p_.blocks + qb) * kT * kD;
    for (int64_t r = 0; r < kT; ++r)
      for (int64_t d4 = 0; d4 < kChannelQuads; ++d4) {
        uint32_t word;
        std::memcpy(&word, q + r * kD + 4 * d4, 4);
        // Flips the top bit of four codes at once, which adds 128 to each: -3 is 0xFD and becomes
        // 0x7D, 125.
        t.q[d4 * kT + r] = word ^ 0x80808080u;
      }
    // Folds the query scale, the attention scaling and the change from base e to base 2 into one
    // factor; visit multiplies in the key scale.
    for (int64_t g = 0; g < kRowVectors; ++g) t.sl2[g] = p_.qsc[h * p_.blocks * 4 + qb * 4 + g] * kInvSqrtD * kLog2e;
    std::fill(t.m, t.m + kT, -std::numeric_limits<float>::infinity());
    std::fill(t.l, t.l + kT, 0.0f);
    std::fill(t.acc, t.acc + kD * kT, 0.0f);
    t.reach.begin(p_, h, qb);
  }

  VNNI_TARGET void visit(QueryTile& t, Scratch& w, int64_t h, int64_t kb) const {
    const int64_t tile = h * p_.blocks + kb, klen = p_.blen[kb];
    scores(t.q, p_.k8 + tile * kT * kD, bias_ + tile * kT, w.s);
    const float ksc = p_.ksc[tile];
    // Must run before values: it may rescale t.acc, and it fills the probabilities and row factors
    // that values reads.
    for (int64_t j = 0; j < kRowVectors; ++j) softmaxRows(t, w, j, klen, t.sl2[j] * ksc);
    // Rounds up to whole quads as softmaxRows does: 21 keys take 6. Later quads may hold an
    // earlier visit's data and must not be read.
    values(w.p, values_ + tile * kKeyQuads * kD * 4, (klen + 3) / 4, w.f, t.acc);
    t.reach.visit(p_, h, kb);
  }

  VNNI_TARGET void finish(const QueryTile& t, int64_t h) const {
    const float* vsc = p_.vsc + h * kD;
    alignas(64) float inv[kT];
    // A row with no weight gets 0 instead of an infinite reciprocal, so its zero sums stay zero.
    for (int64_t r = 0; r < kT; ++r) inv[r] = t.l[r] > 0 ? 1.0f / t.l[r] : 0.0f;
    for (int64_t j = 0; j < kRowVectors; ++j)
      for (int64_t d0 = 0; d0 < kD; d0 += 16) {
        __m512 rows[16];
        // Swaps the accumulators' channel-by-row order, so rows[i] holds sixteen channels of one
        // query row.
        transpose16(t.acc + d0 * kT + 16 * j, kT, rows);
        const __m512 scale = _mm512_loadu_ps(vsc + d0);
        for (int64_t i = 0; i < 16; ++i) {
          const int64_t r = 16 * j + i;
          const int32_t row = p_.src[t.qb * kT + r];
          // A negative entry marks a slot without an output row.
          if (row < 0) continue;
          const __m512 v = _mm512_mul_ps(_mm512_mul_ps(rows[i], _mm512_set1_ps(inv[r])), scale);
          core::avx512::store16(reinterpret_cast<c10::BFloat16*>(p_.out + (static_cast<int64_t>(row) * p_.heads + h) * kD + d0), v);
        }
      }
    // Comes last, since the stores above would overwrite the NaNs.
    t.reach.mark(p_, h, t.qb);
  }



 private:
  const Problem& p_;
  const int8_t* values_;
  const int32_t* bias_;
};

}  // namespace

bool available() { return core::avx512::hasVnni(); }

void run(const Problem& p, int64_t per) {
  packTiles(p);
  const Runner runner(p);
  // Rounds up: 10 blocks with per = 4 make 3 groups, the last holding 2 tiles. per must be at
  // least 1.
  const int64_t groups = (p.blocks + per - 1) / per, tasks = p.heads * groups;
  // Threads take the tasks head by head from one counter, so that they walk one head's key tiles
  // together and share them in the last-level cache.
  std::atomic<int64_t> next{0};
  // The range counts workers, not tasks. The body ignores its bounds and drains the counter, so
  // all tasks are done even if just one worker runs.
  at::parallel_for(0, std::min<int64_t>(tasks, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    auto scratch = std::make_unique<Scratch>();
    std::vector<std::unique_ptr<QueryTile>> tiles;
    for (int64_t j = 0; j < per; ++j) tiles.push_back(std::make_unique<QueryTile>());
    // Relaxed order is enough because the counter only hands out distinct numbers; no data is
    // passed through it.
    for (int64_t task = next.fetch_add(1, std::memory_order_relaxed); task < tasks;
         task = next.fetch_add(1, std::memory_order_relaxed)) {
      // With 3 groups of 4 over 10 blocks, task 5 is head 1, first tile 8, count 2.
      const int64_t h = task / groups, first = (task % groups) * per, count = std::min(per, p.blocks - first);
      for (int64_t j = 0; j < count; ++j) runner.begin(*tiles[j], h, first + j);
      if (per > 1) {
        // Each key tile serves the whole group before the next is loaded. The key lists are not
        // consulted here, so every query tile must be dense.
        for (int64_t kb = 0; kb < p.blocks; ++kb)
          for (int64_t j = 0; j < count; ++j) runner.visit(*tiles[j], *scratch, h, kb);
      } else {
        forEachKey(p, h, first, [&](int64_t kb) { runner.visit(*tiles[0], *scratch, h, kb); });
      }
      for (int64_t j = 0; j < count; ++j) runner.finish(*tiles[j], h);
    }
  });
}

}  // namespace h3::vsakernel::vnni

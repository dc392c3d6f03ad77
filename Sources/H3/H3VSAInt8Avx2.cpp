#include "H3/H3VSAInt8Avx2.hpp"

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
#include "VelmoraCore/Compute/Avx2.hpp"

namespace h3::vsakernel::avx2 {
namespace {

constexpr int64_t kT = 64, kD = 128;
constexpr int64_t kChannelPairs = kD / 2, kKeyPairs = kT / 2, kRowVectors = kT / 8;

// One query tile: its codes as channel pairs [64 pairs][64 rows] (two int16 in a word), the running
// softmax state of its rows and the float accumulators [128 channels][64 rows].
struct QueryTile {
  int64_t qb = 0;
  alignas(32) int32_t q[kChannelPairs * kT];
  alignas(32) float acc[kD * kT];
  alignas(32) float m[kT];
  alignas(32) float l[kT];
  float sl2[4] = {};
  NotFiniteReach reach;
};

// One key tile as the products read it: keys as channel pairs [64 keys][64 pairs], values - 128 as
// key pairs [32 pairs][128 channels].
struct KeyTile {
  alignas(32) int32_t k[kT * kChannelPairs];
  alignas(32) int32_t v[kKeyPairs * kD];
};

// One key tile's visit: scores [64 keys][64 rows], 8-bit probabilities as key pairs [32][64 rows]
// and each row's factor from its probabilities to its accumulators.
struct Scratch {
  alignas(32) int32_t s[kT * kT];
  alignas(32) int32_t p[kKeyPairs * kT];
  alignas(32) float f[kT];
};

AVX2_TARGET inline __m256i load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2_TARGET inline void store(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

AVX2_TARGET void stage(const int8_t* k8, const uint8_t* v8, KeyTile& t) {
  for (int64_t i = 0; i < kT * kD; i += 16)
    store(t.k + i / 2, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k8 + i))));
  const __m256i offset = _mm256_set1_epi16(128);
  for (int64_t k2 = 0; k2 < kKeyPairs; ++k2) {
    const uint8_t* r0 = v8 + 2 * k2 * kD;
    for (int64_t c = 0; c < kD; c += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + kD + c));
      int32_t* d = t.v + k2 * kD + c;
      store(d, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), offset));
      store(d + 8, _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), offset));
    }
  }
}

// A zero accumulator that the compiler cannot share with the others: GCC 12 otherwise copies the
// accumulators around each product, or spills them.
AVX2_TARGET inline __m256i zeroAccumulator() {
  __m256i z = _mm256_setzero_si256();
  __asm__("" : "+x"(z));
  return z;
}

// Scores of keys c0 .. c0 + C - 1 against rows r0 .. r0 + 15 over `pairs` channel pairs. The count
// comes in at run time (noipa): with the constant, GCC 12 spills the accumulators.
template <int C>
__attribute__((noipa)) AVX2_TARGET void scoreKeys(const int32_t* q, const int32_t* k, int64_t c0, int64_t r0,
                                                  int64_t pairs, int32_t* s) {
  __m256i a0[C], a1[C];
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i) {
    a0[i] = zeroAccumulator();
    a1[i] = zeroAccumulator();
  }
  const int32_t* kc = k + c0 * kChannelPairs;
  for (int64_t d2 = 0; d2 < pairs; ++d2) {
    const __m256i x0 = load(q + d2 * kT + r0), x1 = load(q + d2 * kT + r0 + 8);
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i) {
      const __m256i b = _mm256_set1_epi32(kc[i * kChannelPairs + d2]);
      a0[i] = _mm256_add_epi32(a0[i], _mm256_madd_epi16(x0, b));
      a1[i] = _mm256_add_epi32(a1[i], _mm256_madd_epi16(x1, b));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i) {
    store(s + (c0 + i) * kT + r0, a0[i]);
    store(s + (c0 + i) * kT + r0 + 8, a1[i]);
  }
}

AVX2_TARGET void scores(const int32_t* q, const int32_t* k, int32_t* s) {
  for (int64_t r0 = 0; r0 < kT; r0 += 16) {
    for (int64_t c0 = 0; c0 < 60; c0 += 6) scoreKeys<6>(q, k, c0, r0, kChannelPairs, s);
    scoreKeys<4>(q, k, 60, r0, kChannelPairs, s);
  }
}

// The softmax step of rows 8j .. 8j + 7 over the tile's first klen keys: the tile maximum, the lazy
// rescale of the running maximum, the probabilities as key pairs and the running sum.
AVX2_TARGET void softmaxRows(QueryTile& t, Scratch& w, int64_t j, int64_t klen, float sf) {
  const int32_t* s = w.s + 8 * j;
  __m256i mx = load(s);
  for (int64_t c = 1; c < klen; ++c) mx = _mm256_max_epi32(mx, load(s + c * kT));
  const __m256 bm = _mm256_mul_ps(_mm256_cvtepi32_ps(mx), _mm256_set1_ps(sf));
  __m256 m = _mm256_load_ps(t.m + 8 * j);
  const __m256 grow = _mm256_cmp_ps(bm, _mm256_add_ps(m, _mm256_set1_ps(8.0f)), _CMP_GT_OQ);
  alignas(32) float x[8], y[8];
  if (_mm256_movemask_ps(grow)) {
    _mm256_store_ps(x, _mm256_sub_ps(m, bm));
    exp2Lanes<8>(x, y);
    const __m256 c = _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_load_ps(y), grow);
    _mm256_store_ps(t.l + 8 * j, _mm256_mul_ps(_mm256_load_ps(t.l + 8 * j), c));
    float* acc = t.acc + 8 * j;
    for (int64_t d = 0; d < kD; ++d) _mm256_store_ps(acc + d * kT, _mm256_mul_ps(_mm256_load_ps(acc + d * kT), c));
    m = _mm256_blendv_ps(m, bm, grow);
    _mm256_store_ps(t.m + 8 * j, m);
  }
  _mm256_store_ps(x, _mm256_sub_ps(bm, m));
  exp2Lanes<8>(x, y);
  const __m256 f = _mm256_div_ps(_mm256_load_ps(y), _mm256_set1_ps(255.0f));
  _mm256_store_ps(w.f + 8 * j, f);
  const __m256 kb = _mm256_sub_ps(_mm256_set1_ps(kLog2of255), bm), vsf = _mm256_set1_ps(sf);
  __m256i ps = _mm256_setzero_si256();
  int64_t c2 = 0;
  for (; 2 * c2 + 1 < klen; ++c2) {
    const __m256i even = probabilities8(load(s + 2 * c2 * kT), vsf, kb);
    const __m256i odd = probabilities8(load(s + (2 * c2 + 1) * kT), vsf, kb);
    ps = _mm256_add_epi32(ps, _mm256_add_epi32(even, odd));
    store(w.p + c2 * kT + 8 * j, _mm256_or_si256(even, _mm256_slli_epi32(odd, 16)));
  }
  if (2 * c2 < klen) {  // an odd last key pairs with a probability of 0
    const __m256i even = probabilities8(load(s + 2 * c2 * kT), vsf, kb);
    ps = _mm256_add_epi32(ps, even);
    store(w.p + c2 * kT + 8 * j, even);
  }
  _mm256_store_ps(t.l + 8 * j, _mm256_fmadd_ps(_mm256_cvtepi32_ps(ps), f, _mm256_load_ps(t.l + 8 * j)));
}

// acc[d][rows] += (P (v - 128))[rows][d] x f[rows] for channels d0 .. d0 + C - 1 and rows
// r0 .. r0 + 15, over the first `pairs` key pairs.
template <int C>
__attribute__((noipa)) AVX2_TARGET void valueChannels(const int32_t* p, const int32_t* v, int64_t pairs, int64_t d0,
                                                      int64_t r0, const float* f, float* acc) {
  __m256i o0[C], o1[C];
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i) {
    o0[i] = zeroAccumulator();
    o1[i] = zeroAccumulator();
  }
  for (int64_t k2 = 0; k2 < pairs; ++k2) {
    const __m256i x0 = load(p + k2 * kT + r0), x1 = load(p + k2 * kT + r0 + 8);
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i) {
      const __m256i b = _mm256_set1_epi32(v[k2 * kD + d0 + i]);
      o0[i] = _mm256_add_epi32(o0[i], _mm256_madd_epi16(x0, b));
      o1[i] = _mm256_add_epi32(o1[i], _mm256_madd_epi16(x1, b));
    }
  }
  const __m256 f0 = _mm256_load_ps(f + r0), f1 = _mm256_load_ps(f + r0 + 8);
#pragma GCC unroll 8
  for (int i = 0; i < C; ++i) {
    float* row = acc + (d0 + i) * kT + r0;
    _mm256_store_ps(row, _mm256_fmadd_ps(_mm256_cvtepi32_ps(o0[i]), f0, _mm256_load_ps(row)));
    _mm256_store_ps(row + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(o1[i]), f1, _mm256_load_ps(row + 8)));
  }
}

AVX2_TARGET void values(const int32_t* p, const int32_t* v, int64_t pairs, const float* f, float* acc) {
  for (int64_t r0 = 0; r0 < kT; r0 += 16) {
    for (int64_t d0 = 0; d0 < 126; d0 += 6) valueChannels<6>(p, v, pairs, d0, r0, f, acc);
    valueChannels<2>(p, v, pairs, 126, r0, f, acc);
  }
}

class Runner {
 public:
  explicit Runner(const Problem& p) : p_(p) {}

  void begin(QueryTile& t, int64_t h, int64_t qb) const {
    t.qb = qb;
    const int8_t* q = p_.q8 + (h * p_.blocks + qb) * kT * kD;
    for (int64_t r = 0; r < kT; ++r)
      for (int64_t d2 = 0; d2 < kChannelPairs; ++d2) {
        const auto lo = static_cast<uint16_t>(static_cast<int16_t>(q[r * kD + 2 * d2]));
        const auto hi = static_cast<uint16_t>(static_cast<int16_t>(q[r * kD + 2 * d2 + 1]));
        t.q[d2 * kT + r] = static_cast<int32_t>(static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16);
      }
    for (int64_t g = 0; g < 4; ++g) t.sl2[g] = p_.qsc[h * p_.blocks * 4 + qb * 4 + g] * kInvSqrtD * kLog2e;
    std::fill(t.m, t.m + kT, -std::numeric_limits<float>::infinity());
    std::fill(t.l, t.l + kT, 0.0f);
    std::fill(t.acc, t.acc + kD * kT, 0.0f);
    t.reach.begin(p_, h, qb);
  }

  void stageTile(KeyTile& k, int64_t h, int64_t kb) const {
    const int64_t tile = h * p_.blocks + kb;
    stage(p_.k8 + tile * kT * kD, p_.v8 + tile * kT * kD, k);
  }

  AVX2_TARGET void visit(QueryTile& t, const KeyTile& k, Scratch& w, int64_t h, int64_t kb) const {
    const int64_t klen = p_.blen[kb];
    scores(t.q, k.k, w.s);
    const float ksc = p_.ksc[h * p_.blocks + kb];
    for (int64_t j = 0; j < kRowVectors; ++j) softmaxRows(t, w, j, klen, t.sl2[j / 2] * ksc);
    values(w.p, k.v, (klen + 1) / 2, w.f, t.acc);
    t.reach.visit(p_, h, kb);
  }

  AVX2_TARGET void finish(const QueryTile& t, int64_t h) const {
    const float* vsc = p_.vsc + h * kD;
    alignas(32) float inv[kT];
    for (int64_t r = 0; r < kT; ++r) inv[r] = t.l[r] > 0 ? 1.0f / t.l[r] : 0.0f;
    for (int64_t r0 = 0; r0 < kT; r0 += 8)
      for (int64_t d0 = 0; d0 < kD; d0 += 8) {
        __m256 rows[8];
        for (int64_t i = 0; i < 8; ++i) rows[i] = _mm256_load_ps(t.acc + (d0 + i) * kT + r0);
        core::avx2::transpose8(rows);
        const __m256 scale = _mm256_loadu_ps(vsc + d0);
        for (int64_t i = 0; i < 8; ++i) {
          const int32_t row = p_.src[t.qb * kT + r0 + i];
          if (row < 0) continue;
          const __m256 v = _mm256_mul_ps(_mm256_mul_ps(rows[i], _mm256_set1_ps(inv[r0 + i])), scale);
          core::avx2::storeBfloat16Bits(core::avx2::bfloat16Bits(v),
                                        reinterpret_cast<c10::BFloat16*>(p_.out + (static_cast<int64_t>(row) * p_.heads + h) * kD + d0));
        }
      }
    t.reach.mark(p_, h, t.qb);
  }

 private:
  const Problem& p_;
};

}  // namespace

bool available() { return core::avx2::supported(); }

void run(const Problem& p, int64_t per) {
  const Runner runner(p);
  const int64_t groups = (p.blocks + per - 1) / per, tasks = p.heads * groups;
  // Threads take the tasks head by head from one counter, so that they walk one head's key tiles
  // together and share them in the last-level cache.
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(tasks, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    auto scratch = std::make_unique<Scratch>();
    auto key = std::make_unique<KeyTile>();
    std::vector<std::unique_ptr<QueryTile>> tiles;
    for (int64_t j = 0; j < per; ++j) tiles.push_back(std::make_unique<QueryTile>());
    for (int64_t task = next.fetch_add(1, std::memory_order_relaxed); task < tasks;
         task = next.fetch_add(1, std::memory_order_relaxed)) {
      // A group past the last tile (qbs not dividing NB) has nothing to write.
      const int64_t h = task / groups, first = (task % groups) * per, count = std::min(per, p.blocks - first);
      for (int64_t j = 0; j < count; ++j) runner.begin(*tiles[j], h, first + j);
      auto visit = [&](int64_t kb) {
        runner.stageTile(*key, h, kb);
        for (int64_t j = 0; j < count; ++j) runner.visit(*tiles[j], *key, *scratch, h, kb);
      };
      if (per > 1) {
        for (int64_t kb = 0; kb < p.blocks; ++kb) visit(kb);
      } else {
        forEachKey(p, h, first, visit);
      }
      for (int64_t j = 0; j < count; ++j) runner.finish(*tiles[j], h);
    }
  });
}

}  // namespace h3::vsakernel::avx2

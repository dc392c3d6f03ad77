#include "H3/H3VSAInt8Kernel.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "H3/H3VSAInt8Vnni.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

namespace h3::vsakernel {
namespace {

constexpr int64_t kT = 64, kD = 128, kGroup = 16;
constexpr float kLog2of255 = 7.994353436858858f;
constexpr float kInvSqrtD = 0.08838834764831845f, kLog2e = 1.4426950408889634f;
// 2^f on [0, 1): the Taylor terms of e^(f ln 2) up to the fifth.
constexpr float kC1 = 0.693147180559945f, kC2 = 0.240226506959101f, kC3 = 0.0555041086648216f,
                kC4 = 0.00961812910762848f, kC5 = 0.00133335581464284f;

bool avx2() {
  return core::avx2::supported();
}

// ---- 2^x: scalar and 8-lane forms of one sequence of IEEE operations ----------------------

inline float exp2Scalar(float x) {
  x = x > -126.0f ? x : -126.0f;
  x = x < 126.0f ? x : 126.0f;
  const float xi = std::floor(x);
  const float f = x - xi;
  float p = std::fma(f, kC5, kC4);
  p = std::fma(p, f, kC3);
  p = std::fma(p, f, kC2);
  p = std::fma(p, f, kC1);
  p = std::fma(p, f, 1.0f);
  const int32_t bits = (static_cast<int32_t>(xi) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

__attribute__((target("avx2,fma"))) inline __m256 exp2Vector(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-126.0f));
  x = _mm256_min_ps(x, _mm256_set1_ps(126.0f));
  const __m256 xi = _mm256_floor_ps(x);
  const __m256 f = _mm256_sub_ps(x, xi);
  __m256 p = _mm256_fmadd_ps(f, _mm256_set1_ps(kC5), _mm256_set1_ps(kC4));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kC3));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kC2));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(kC1));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(xi), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) void exp2Vector8(const float* x, float* y) {
  _mm256_storeu_ps(y, exp2Vector(_mm256_loadu_ps(x)));
}

// ---- 8-bit probabilities of one score row ------------------------------------------------

// p[c] = clamp(rint(2^(S sf + (log2 255 - bm))), 0, 255) for c < klen, else 0.
void probabilitiesScalar(const int32_t* s, int64_t klen, float sf, float kb, int32_t* p) {
  for (int64_t c = 0; c < kT; ++c) {
    if (c >= klen) {
      p[c] = 0;
      continue;
    }
    float r = std::nearbyint(exp2Scalar(std::fma(static_cast<float>(s[c]), sf, kb)));
    r = r > 0.0f ? r : 0.0f;
    r = r < 255.0f ? r : 255.0f;
    p[c] = static_cast<int32_t>(r);
  }
}

__attribute__((target("avx2,fma"))) void probabilitiesVector(const int32_t* s, int64_t klen, float sf, float kb,
                                                              int32_t* p) {
  const __m256 vsf = _mm256_set1_ps(sf), vkb = _mm256_set1_ps(kb);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), len = _mm256_set1_epi32(static_cast<int32_t>(klen));
  for (int64_t c = 0; c < kT; c += 8) {
    const __m256 x = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + c))), vsf, vkb);
    __m256 r = _mm256_round_ps(exp2Vector(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm256_max_ps(r, _mm256_setzero_ps());
    r = _mm256_min_ps(r, _mm256_set1_ps(255.0f));
    const __m256i keep = _mm256_cmpgt_epi32(len, _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(c))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + c), _mm256_and_si256(_mm256_cvtps_epi32(r), keep));
  }
}

// ---- float steps on one row of accumulators ----------------------------------------------

void accumulateScalar(float* acc, const int32_t* o, float f) {
  for (int64_t d = 0; d < kD; ++d) acc[d] = std::fma(static_cast<float>(o[d]), f, acc[d]);
}

__attribute__((target("avx2,fma"))) void accumulateVector(float* acc, const int32_t* o, float f) {
  const __m256 vf = _mm256_set1_ps(f);
  for (int64_t d = 0; d < kD; d += 8) {
    const __m256 ov = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + d)));
    _mm256_storeu_ps(acc + d, _mm256_fmadd_ps(ov, vf, _mm256_loadu_ps(acc + d)));
  }
}

inline uint16_t bfloat16Bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (std::isnan(v)) return 0x7FC0;
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// out = bfloat16((acc x inv) x vsc), channel by channel.
void storeRow(const float* acc, float inv, const float* vsc, uint16_t* out) {
  for (int64_t d = 0; d < kD; ++d) out[d] = bfloat16Bits((acc[d] * inv) * vsc[d]);
}

// ---- integer products ---------------------------------------------------------------------

// Portable operands: the query tile and key tile widened to int16 rows [64][128]; the value tile
// as key pairs [32][128][2] of (v - 128); probabilities as int16 pairs [64][32].
struct PortableKV {
  alignas(64) int16_t k[kT * kD];
  alignas(64) int16_t v[kT * kD];
};

void widenRows(const int8_t* src, int16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
}

void packValuePairs(const uint8_t* v8, int16_t* dst) {
  for (int64_t key = 0; key < kT; ++key)
    for (int64_t c = 0; c < kD; ++c)
      dst[((key >> 1) * kD + c) * 2 + (key & 1)] = static_cast<int16_t>(static_cast<int16_t>(v8[key * kD + c]) - 128);
}

__attribute__((target("avx2"))) void packValuePairsVector(const uint8_t* v8, int16_t* dst) {
  const __m256i offset = _mm256_set1_epi16(128);
  for (int64_t k2 = 0; k2 < kT / 2; ++k2) {
    const uint8_t* r0 = v8 + (2 * k2) * kD;
    const uint8_t* r1 = r0 + kD;
    for (int64_t c = 0; c < kD; c += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c));
      const __m256i lo = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), offset);
      const __m256i hi = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), offset);
      int16_t* d = dst + (k2 * kD + c) * 2;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 16), hi);
    }
  }
}

__attribute__((target("avx2"))) void widenRowsVector(const int8_t* src, int16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
}

// S[64][64] = Q K^T over 128 channels of int16 rows.
void scoresScalar(const int16_t* q, const int16_t* k, int32_t* s) {
  for (int64_t r = 0; r < kT; ++r)
    for (int64_t c = 0; c < kT; ++c) {
      int32_t sum = 0;
      for (int64_t d = 0; d < kD; ++d) sum += int32_t(q[r * kD + d]) * int32_t(k[c * kD + d]);
      s[r * kT + c] = sum;
    }
}

__attribute__((target("avx2"))) inline __m128i sum4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i t = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
  return _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

__attribute__((target("avx2"))) void scoresVector(const int16_t* q, const int16_t* k, int32_t* s) {
  for (int64_t r = 0; r < kT; r += 2) {
    for (int64_t c = 0; c < kT; c += 4) {
      __m256i a[2][4];
      for (auto& row : a)
        for (auto& x : row) x = _mm256_setzero_si256();
      for (int64_t d = 0; d < kD; d += 16) {
        const __m256i q0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + r * kD + d));
        const __m256i q1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + (r + 1) * kD + d));
        for (int j = 0; j < 4; ++j) {
          const __m256i kv = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + (c + j) * kD + d));
          a[0][j] = _mm256_add_epi32(a[0][j], _mm256_madd_epi16(q0, kv));
          a[1][j] = _mm256_add_epi32(a[1][j], _mm256_madd_epi16(q1, kv));
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + r * kT + c), sum4(a[0][0], a[0][1], a[0][2], a[0][3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + (r + 1) * kT + c), sum4(a[1][0], a[1][1], a[1][2], a[1][3]));
    }
  }
}

// O[64][128] = P (V - 128): p as int16 pairs [64][32] (int32 words), v as pairs [32][128][2].
void valuesScalar(const int32_t* p, const int16_t* v, int32_t* o) {
  for (int64_t r = 0; r < kT; ++r)
    for (int64_t c = 0; c < kD; ++c) {
      int32_t sum = 0;
      for (int64_t k2 = 0; k2 < kT / 2; ++k2) {
        const int32_t w = p[r * (kT / 2) + k2];
        sum += int32_t(int16_t(w & 0xFFFF)) * v[(k2 * kD + c) * 2] + int32_t(int16_t(w >> 16)) * v[(k2 * kD + c) * 2 + 1];
      }
      o[r * kD + c] = sum;
    }
}

__attribute__((target("avx2"))) void valuesVector(const int32_t* p, const int16_t* v, int32_t* o) {
  for (int64_t r = 0; r < kT; r += 4) {
    for (int64_t c = 0; c < kD; c += 16) {
      __m256i a[4][2];
      for (auto& row : a)
        for (auto& x : row) x = _mm256_setzero_si256();
      for (int64_t k2 = 0; k2 < kT / 2; ++k2) {
        const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(v + (k2 * kD + c) * 2));
        const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(v + (k2 * kD + c) * 2 + 16));
        for (int i = 0; i < 4; ++i) {
          const __m256i w = _mm256_set1_epi32(p[(r + i) * (kT / 2) + k2]);
          a[i][0] = _mm256_add_epi32(a[i][0], _mm256_madd_epi16(w, b0));
          a[i][1] = _mm256_add_epi32(a[i][1], _mm256_madd_epi16(w, b1));
        }
      }
      // Pairs of channels c..c+7 come out in lanes 0..7 of a[i][0], c+8..c+15 in a[i][1].
      for (int i = 0; i < 4; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + (r + i) * kD + c), a[i][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + (r + i) * kD + c + 8), a[i][1]);
      }
    }
  }
}

// ---- one query tile's state and the walk over its key tiles --------------------------------

struct QueryTile {
  int64_t qb = 0;
  alignas(64) int16_t qw[kT * kD];  // widened queries
  float sl2[4] = {};
  float m[kT], l[kT];
  alignas(64) float acc[kT * kD];
  NotFiniteReach reach;
};

struct Work {
  alignas(64) int32_t s[kT * kT];
  alignas(64) int32_t p[kT * kT];
  alignas(64) int32_t packed[kT * kT / 2];
  alignas(64) int32_t o[kT * kD];
  float f[kT];
  PortableKV portable;
};

class Runner {
 public:
  Runner(const Problem& p, bool simd) : p_(p), vector_(simd && avx2()) {}

  void begin(QueryTile& t, int64_t h, int64_t qb) const {
    t.qb = qb;
    const int8_t* q = p_.q8 + (h * p_.blocks + qb) * kT * kD;
    if (vector_) {
      widenRowsVector(q, t.qw, kT * kD);
    } else {
      widenRows(q, t.qw, kT * kD);
    }
    t.reach.begin(p_, h, qb);
    for (int g = 0; g < 4; ++g) t.sl2[g] = p_.qsc[h * p_.blocks * 4 + qb * 4 + g] * kInvSqrtD * kLog2e;
    std::fill(t.m, t.m + kT, -std::numeric_limits<float>::infinity());
    std::fill(t.l, t.l + kT, 0.0f);
    std::fill(t.acc, t.acc + kT * kD, 0.0f);
  }

  // Packs key/value tile kb of head h into w.
  void stage(Work& w, int64_t h, int64_t kb) const {
    const int8_t* k = p_.k8 + (h * p_.blocks + kb) * kT * kD;
    const uint8_t* v = p_.v8 + (h * p_.blocks + kb) * kT * kD;
    if (vector_) {
      widenRowsVector(k, w.portable.k, kT * kD);
      packValuePairsVector(v, w.portable.v);
    } else {
      widenRows(k, w.portable.k, kT * kD);
      packValuePairs(v, w.portable.v);
    }
  }

  void visit(QueryTile& t, Work& w, int64_t h, int64_t kb) const {
    const int64_t klen = p_.blen[kb];
    if (vector_) scoresVector(t.qw, w.portable.k, w.s);
    else scoresScalar(t.qw, w.portable.k, w.s);
    const float ksc = p_.ksc[h * p_.blocks + kb];
    for (int64_t g = 0; g < 4; ++g) softmaxGroup(t, w, g, klen, t.sl2[g] * ksc);
    for (int64_t i = 0; i < kT * kT / 2; ++i) w.packed[i] = w.p[2 * i] | (w.p[2 * i + 1] << 16);
    if (vector_) valuesVector(w.packed, w.portable.v, w.o);
    else valuesScalar(w.packed, w.portable.v, w.o);
    for (int64_t r = 0; r < kT; ++r) {
      if (vector_) accumulateVector(t.acc + r * kD, w.o + r * kD, w.f[r]);
      else accumulateScalar(t.acc + r * kD, w.o + r * kD, w.f[r]);
    }
    t.reach.visit(p_, h, kb);
  }

  void finish(const QueryTile& t, int64_t h) const {
    const float* vsc = p_.vsc + h * kD;
    for (int64_t r = 0; r < kT; ++r) {
      const int32_t row = p_.src[t.qb * kT + r];
      if (row < 0) continue;
      const float inv = t.l[r] > 0 ? 1.0f / t.l[r] : 0.0f;
      uint16_t* out = p_.out + (static_cast<int64_t>(row) * p_.heads + h) * kD;
      storeRow(t.acc + r * kD, inv, vsc, out);
    }
    t.reach.mark(p_, h, t.qb);
  }


 private:
  void softmaxGroup(QueryTile& t, Work& w, int64_t g, int64_t klen, float sf) const {
    float bm[kGroup];
    bool rescale = false;
    for (int64_t i = 0; i < kGroup; ++i) {
      const int64_t r = g * kGroup + i;
      int32_t mx = std::numeric_limits<int32_t>::min();
      for (int64_t c = 0; c < klen; ++c) mx = std::max(mx, w.s[r * kT + c]);
      bm[i] = static_cast<float>(mx) * sf;
      rescale = rescale || bm[i] > t.m[r] + 8.0f;
    }
    for (int64_t i = 0; i < kGroup; ++i) {
      const int64_t r = g * kGroup + i;
      if (rescale) {
        const float nm = bm[i] > t.m[r] + 8.0f ? bm[i] : t.m[r];
        const float c = std::exp2(t.m[r] - nm);
        t.l[r] *= c;
        float* acc = t.acc + r * kD;
        for (int64_t d = 0; d < kD; ++d) acc[d] *= c;
        t.m[r] = nm;
      }
      const float f = std::exp2(bm[i] - t.m[r]) / 255.0f;
      const float kb = kLog2of255 - bm[i];
      int32_t* p = w.p + r * kT;
      if (vector_) probabilitiesVector(w.s + r * kT, klen, sf, kb, p);
      else probabilitiesScalar(w.s + r * kT, klen, sf, kb, p);
      int32_t ps = 0;
      for (int64_t c = 0; c < kT; ++c) ps += p[c];
      t.l[r] = std::fma(static_cast<float>(ps), f, t.l[r]);
      w.f[r] = f;
    }
  }

  const Problem& p_;
  bool vector_;
};

}  // namespace

void NotFiniteReach::begin(const Problem& p, int64_t h, int64_t qb) {
  rows = p.notFinite ? p.notFinite[4 * (h * p.blocks + qb)] : 0;
  channels[0] = channels[1] = 0;
}

void NotFiniteReach::visit(const Problem& p, int64_t h, int64_t kb) {
  if (!p.notFinite) return;
  const uint64_t* bad = p.notFinite + 4 * (h * p.blocks + kb);
  rows |= bad[1];
  channels[0] |= bad[2];
  channels[1] |= bad[3];
}

// As the dense softmax carries them: NaN.
void NotFiniteReach::mark(const Problem& p, int64_t h, int64_t qb) const {
  if (!rows && !channels[0] && !channels[1]) return;
  for (int64_t r = 0; r < kT; ++r) {
    const int32_t row = p.src[qb * kT + r];
    if (row < 0) continue;
    uint16_t* o = p.out + (static_cast<int64_t>(row) * p.heads + h) * kD;
    for (int64_t d = 0; d < kD; ++d)
      if ((rows >> r & 1) || (channels[d / 64] >> (d % 64) & 1)) o[d] = 0x7FC0;
  }
}

float exp2Fast(float x) { return exp2Scalar(x); }

void exp2Fast8(const float* x, float* y) {
  if (!avx2()) {
    for (int i = 0; i < 8; ++i) y[i] = exp2Scalar(x[i]);
    return;
  }
  exp2Vector8(x, y);
}

bool vectorFloat() { return avx2(); }

void run(const Problem& p, Path path, bool staged, int64_t qbs, bool simd) {
  const bool grouped = staged && qbs > 1 && p.prefix == p.blocks;
  const int64_t per = grouped ? qbs : 1;
  if (path == Path::vnni) return vnni::run(p, per);
  const Runner runner(p, simd);
  const int64_t groups = (p.blocks + per - 1) / per;
  core::detail::forRowChunks(p.heads * groups, 1, [&](int64_t begin, int64_t end) {
    auto work = std::make_unique<Work>();
    std::vector<QueryTile> tiles(static_cast<size_t>(per));
    for (int64_t task = begin; task < end; ++task) {
      const int64_t h = task / groups, first = (task % groups) * per;
      // A group past the last tile (qbs not dividing NB) has nothing to write.
      const int64_t count = std::min(per, p.blocks - first);
      if (grouped) {
        for (int64_t j = 0; j < count; ++j) runner.begin(tiles[static_cast<size_t>(j)], h, first + j);
        for (int64_t kb = 0; kb < p.blocks; ++kb) {
          runner.stage(*work, h, kb);
          for (int64_t j = 0; j < count; ++j) runner.visit(tiles[static_cast<size_t>(j)], *work, h, kb);
        }
        for (int64_t j = 0; j < count; ++j) runner.finish(tiles[static_cast<size_t>(j)], h);
        continue;
      }
      QueryTile& t = tiles[0];
      runner.begin(t, h, first);
      forEachKey(p, h, first, [&](int64_t kb) {
        runner.stage(*work, h, kb);
        runner.visit(t, *work, h, kb);
      });
      runner.finish(t, h);
    }
  });
}

}  // namespace h3::vsakernel

/*
 * Computes tile attention on int8 queries and keys and uint8 values in portable loops, or hands
 * the problem to the VNNI or AVX2 kernel. run makes one task per head and group of query tiles. In
 * a task, begin resets a QueryTile, visit folds in one key tile at a time after stage has unpacked
 * it, and finish writes the rows out. Between visits a QueryTile keeps a running maximum per row,
 * with a probability sum and value sums relative to it. NotFiniteReach carries non-finite inputs
 * separately as bit masks and overwrites the outputs they reach with NaN.
 */
#include "H3/H3VSAInt8Kernel.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "H3/H3VSAInt8Avx2.hpp"
#include "H3/H3VSAInt8Exp2.hpp"
#include "H3/H3VSAInt8Vnni.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

namespace h3::vsakernel {
namespace {

constexpr int64_t kT = 64, kD = 128, kGroup = 16;

__attribute__((target("avx2,fma"))) void exp2Vector8(const float* x, float* y) {
  _mm256_storeu_ps(y, exp2Vector(_mm256_loadu_ps(x)));
}

// ---- 8-bit probabilities of one score row ------------------------------------------------

// p[c] = clamp(rint(2^(S sf + (log2 255 - bm))), 0, 255) for c < klen, else 0.
void probabilities(const int32_t* s, int64_t klen, float sf, float kb, int32_t* p) {
  for (int64_t c = 0; c < kT; ++c) {
    // Zeros past klen let the probability sum and the value product run over all 64 keys without
    // knowing klen.
    if (c >= klen) {
      p[c] = 0;
      continue;
    }
    // The tile's best key has s * sf = bm, so its exponent is log2 255 and it gets 255; a key 2
    // lower in log2 gets 63.75, rounded to 64.
    float r = std::nearbyint(exp2Scalar(std::fma(static_cast<float>(s[c]), sf, kb)));
    r = r > 0.0f ? r : 0.0f;
    r = r < 255.0f ? r : 255.0f;
    p[c] = static_cast<int32_t>(r);
  }
}

// ---- float steps on one row of accumulators ----------------------------------------------

void accumulate(float* acc, const int32_t* o, float f) {
  // Fused like the AVX2 path's fmadd; a separate multiply and add would round twice and could
  // change the output bits.
  for (int64_t d = 0; d < kD; ++d) acc[d] = std::fma(static_cast<float>(o[d]), f, acc[d]);
}

inline uint16_t bfloat16Bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (std::isnan(v)) return 0x7FC0;
  // Rounds to nearest, ties to even: 0x3F808000 stays 0x3F80, while 0x3F818000 has an odd low bit
  // kept and goes up to 0x3F82.
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// out = bfloat16((acc x inv) x vsc), channel by channel.
void storeRow(const float* acc, float inv, const float* vsc, uint16_t* out) {
  for (int64_t d = 0; d < kD; ++d) out[d] = bfloat16Bits((acc[d] * inv) * vsc[d]);
}

// ---- integer products ---------------------------------------------------------------------

// Operands: the query tile and key tile widened to int16 rows [64][128]; the value tile as key
// pairs [32][128][2] of (v - 128); probabilities as int16 pairs [64][32].
struct KeyValues {
  alignas(64) int16_t k[kT * kD];
  alignas(64) int16_t v[kT * kD];
};

void widenRows(const int8_t* src, int16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
}

void packValuePairs(const uint8_t* v8, int16_t* dst) {
  // Keys 2i and 2i + 1 sit side by side per channel: key 5, channel 3 lands at (2 * 128 + 3) * 2 +
  // 1 = 519.
  for (int64_t key = 0; key < kT; ++key)
    for (int64_t c = 0; c < kD; ++c)
      dst[((key >> 1) * kD + c) * 2 + (key & 1)] = static_cast<int16_t>(static_cast<int16_t>(v8[key * kD + c]) - 128);
}

// S[64][64] = Q K^T over 128 channels of int16 rows.
void scores(const int16_t* q, const int16_t* k, int32_t* s) {
  for (int64_t r = 0; r < kT; ++r)
    for (int64_t c = 0; c < kT; ++c) {
      int32_t sum = 0;
      // Cannot overflow: 128 products of at most 128 * 128 add up to 2^21 at most.
      for (int64_t d = 0; d < kD; ++d) sum += int32_t(q[r * kD + d]) * int32_t(k[c * kD + d]);
      s[r * kT + c] = sum;
    }
}

// O[64][128] = P (V - 128): p as int16 pairs [64][32] (int32 words), v as pairs [32][128][2].
void values(const int32_t* p, const int16_t* v, int32_t* o) {
  for (int64_t r = 0; r < kT; ++r)
    for (int64_t c = 0; c < kD; ++c) {
      int32_t sum = 0;
      for (int64_t k2 = 0; k2 < kT / 2; ++k2) {
        const int32_t w = p[r * (kT / 2) + k2];
        // The low half holds the even key's probability and the high half the odd key's, matching
        // the order within a value pair.
        sum += int32_t(int16_t(w & 0xFFFF)) * v[(k2 * kD + c) * 2] + int32_t(int16_t(w >> 16)) * v[(k2 * kD + c) * 2 + 1];
      }
      o[r * kD + c] = sum;
    }
}

// ---- one query tile's state and the walk over its key tiles --------------------------------

struct QueryTile {
  int64_t qb = 0;
  alignas(64) int16_t qw[kT * kD];  // widened queries
  float sl2[4] = {};
  // l and acc are both held relative to 2^m, so any factor applied to one must be applied to the
  // other.
  float m[kT], l[kT];
  alignas(64) float acc[kT * kD];
  NotFiniteReach reach;
};

// Scratch that each visit overwrites, except kv, which stays staged while all query tiles of a
// group read it.
struct Work {
  alignas(64) int32_t s[kT * kT];
  alignas(64) int32_t p[kT * kT];
  alignas(64) int32_t packed[kT * kT / 2];
  alignas(64) int32_t o[kT * kD];
  float f[kT];
  KeyValues kv;
};

class Runner {
 public:
  explicit Runner(const Problem& p) : p_(p) {}

  void begin(QueryTile& t, int64_t h, int64_t qb) const {
    t.qb = qb;
    widenRows(p_.q8 + (h * p_.blocks + qb) * kT * kD, t.qw, kT * kD);
    t.reach.begin(p_, h, qb);
    // Folds 1/sqrt(128) and log2 e into the query scale, so that 2^(s * sl2 * ksc) equals the
    // softmax's e^(score / sqrt(128)).
    for (int g = 0; g < 4; ++g) t.sl2[g] = p_.qsc[h * p_.blocks * 4 + qb * 4 + g] * kInvSqrtD * kLog2e;
    // Minus infinity makes a row's first finite tile maximum trigger the rescale, whose factor
    // 2^-inf = 0 only meets zeroed sums.
    std::fill(t.m, t.m + kT, -std::numeric_limits<float>::infinity());
    std::fill(t.l, t.l + kT, 0.0f);
    std::fill(t.acc, t.acc + kT * kD, 0.0f);
  }

  // Packs key/value tile kb of head h into w.
  void stage(Work& w, int64_t h, int64_t kb) const {
    widenRows(p_.k8 + (h * p_.blocks + kb) * kT * kD, w.kv.k, kT * kD);
    packValuePairs(p_.v8 + (h * p_.blocks + kb) * kT * kD, w.kv.v);
  }

  // Needs begin on t and stage of this same h and kb beforehand; softmaxGroup must fill w.p and
  // w.f before the value product uses them.
  void visit(QueryTile& t, Work& w, int64_t h, int64_t kb) const {
    const int64_t klen = p_.blen[kb];
    scores(t.qw, w.kv.k, w.s);
    const float ksc = p_.ksc[h * p_.blocks + kb];
    for (int64_t g = 0; g < 4; ++g) softmaxGroup(t, w, g, klen, t.sl2[g] * ksc);
    // Probabilities are at most 255, so the two halves never overlap and the sign bit stays clear.
    for (int64_t i = 0; i < kT * kT / 2; ++i) w.packed[i] = w.p[2 * i] | (w.p[2 * i + 1] << 16);
    values(w.packed, w.kv.v, w.o);
    for (int64_t r = 0; r < kT; ++r) accumulate(t.acc + r * kD, w.o + r * kD, w.f[r]);
    t.reach.visit(p_, h, kb);
  }

  void finish(const QueryTile& t, int64_t h) const {
    const float* vsc = p_.vsc + h * kD;
    for (int64_t r = 0; r < kT; ++r) {
      const int32_t row = p_.src[t.qb * kT + r];
      if (row < 0) continue;
      // A row that gathered no probability gets 0 instead of a division by zero.
      const float inv = t.l[r] > 0 ? 1.0f / t.l[r] : 0.0f;
      uint16_t* out = p_.out + (static_cast<int64_t>(row) * p_.heads + h) * kD;
      storeRow(t.acc + r * kD, inv, vsc, out);
    }
    // Must follow the stores, since it overwrites some of them.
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
      // The maximum moves only when exceeded by more than 8: with m = 3, bm = 10 keeps m and
      // weights the tile by 2^7, while bm = 12 moves m to 12 and scales the old sums by 2^-9.
      rescale = rescale || bm[i] > t.m[r] + 8.0f;
    }
    for (int64_t i = 0; i < kGroup; ++i) {
      const int64_t r = g * kGroup + i;
      // One growing row sends the whole group through here; rows that keep their maximum get c =
      // 2^0 = 1 and are unchanged.
      if (rescale) {
        const float nm = bm[i] > t.m[r] + 8.0f ? bm[i] : t.m[r];
        // Stays on libm's exp2, as the AVX2 path's exp2Lanes does; exp2Scalar could give other
        // bits.
        const float c = std::exp2(t.m[r] - nm);
        t.l[r] *= c;
        float* acc = t.acc + r * kD;
        for (int64_t d = 0; d < kD; ++d) acc[d] *= c;
        t.m[r] = nm;
      }
      // Turns probabilities relative to this tile's maximum into ones relative to the running
      // maximum, so it has to read m after the update above.
      const float f = std::exp2(bm[i] - t.m[r]) / 255.0f;
      const float kb = kLog2of255 - bm[i];
      int32_t* p = w.p + r * kT;
      probabilities(w.s + r * kT, klen, sf, kb, p);
      int32_t ps = 0;
      for (int64_t c = 0; c < kT; ++c) ps += p[c];
      t.l[r] = std::fma(static_cast<float>(ps), f, t.l[r]);
      w.f[r] = f;
    }
  }

  const Problem& p_;
};

}  // namespace

void NotFiniteReach::begin(const Problem& p, int64_t h, int64_t qb) {
  rows = p.notFinite ? p.notFinite[4 * (h * p.blocks + qb)] : 0;
  channels[0] = channels[1] = 0;
}

void NotFiniteReach::visit(const Problem& p, int64_t h, int64_t kb) {
  if (!p.notFinite) return;
  const uint64_t* bad = p.notFinite + 4 * (h * p.blocks + kb);
  // The key flag is all ones when set, so one bad key tile marks all 64 query rows.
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
    // A row bit spoils all 128 channels of that row, a channel bit that channel in all rows;
    // channel 70 is bit 6 of the second word.
    for (int64_t d = 0; d < kD; ++d)
      if ((rows >> r & 1) || (channels[d / 64] >> (d % 64) & 1)) o[d] = 0x7FC0;
  }
}

float exp2Fast(float x) { return exp2Scalar(x); }

void exp2Fast8(const float* x, float* y) {
  if (!core::avx2::supported()) {
    for (int i = 0; i < 8; ++i) y[i] = exp2Scalar(x[i]);
    return;
  }
  exp2Vector8(x, y);
}

void run(const Problem& p, Path path, bool staged, int64_t qbs) {
  // Grouped tiles walk all key tiles together, which is right only if the dense prefix covers
  // every query tile; otherwise each follows its own key list.
  const bool grouped = staged && qbs > 1 && p.prefix == p.blocks;
  const int64_t per = grouped ? qbs : 1;
  if (path == Path::vnni) return vnni::run(p, per);
  if (path == Path::avx2) return avx2::run(p, per);
  const Runner runner(p);
  const int64_t groups = (p.blocks + per - 1) / per;
  core::detail::forRowChunks(p.heads * groups, 1, [&](int64_t begin, int64_t end) {
    auto work = std::make_unique<Work>();
    std::vector<QueryTile> tiles(static_cast<size_t>(per));
    for (int64_t task = begin; task < end; ++task) {
      // With 10 blocks and per = 4 there are 3 groups per head: task 5 is head 1, first tile 8,
      // and count comes to 2.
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

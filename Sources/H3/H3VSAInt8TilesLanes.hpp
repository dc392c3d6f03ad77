/*
 * Computes a tile's channel statistics and its int8 codes a vector of channels at a time, walking
 * the rows in order so that each channel sees the same additions as in the portable loops.
 * quantLanes first finds a scale through largestDeviation, then encodes with it, once for the keys
 * and once per group of sixteen query rows. The unnamed namespace gives each including file its
 * own copies, so code built for different targets is not merged at link time.
 */
#pragma once
// The INT8 attention's tile statistics and quantisation (H3VSAInt8Tiles.hpp) as templates over
// their lanes (Lanes.hpp), for the one file per CPU class that builds them: it defines
// LANES_TARGET first and builds without FMA contraction. Every sum, maximum and code is one
// lane's over the rows, so every width gives the portable loops' bits.
#include <c10/util/BFloat16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "H3/H3VSAInt8Tiles.hpp"
#include "VelmoraCore/Compute/Lanes.hpp"

#ifndef LANES_TARGET
#error "define LANES_TARGET as the lanes' target before including H3VSAInt8TilesLanes.hpp"
#endif

namespace h3::vsatiles {
namespace {

constexpr int64_t kR = kRows, kD = kChannels;

inline const c10::BFloat16* rowOf(const c10::BFloat16* base, const Source& in, int64_t r) {
  return base + (static_cast<int64_t>(in.slots[r]) * in.heads + in.h) * kD;
}

template <class L>
LANES_TARGET void statsLanes(const Source& in, const StatsOut& out) {
  // Sixteen vectors of eight lanes or eight of sixteen; the lane count must divide 128.
  constexpr int64_t kVectors = kD / L::kLanes;
  typename L::V sq[kVectors], sk[kVectors], mv[kVectors];
  for (int64_t j = 0; j < kVectors; ++j) sq[j] = sk[j] = mv[j] = L::zero();
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16 *q = rowOf(in.q, in, r), *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
#pragma GCC unroll 16
    for (int64_t j = 0; j < kVectors; ++j) {
      const auto x = L::load(q + L::kLanes * j), y = L::load(k + L::kLanes * j), z = L::load(v + L::kLanes * j);
      // Non-finite lanes add zero, so one bad value leaves the rest of its channel's sum intact.
      sq[j] = L::add(sq[j], L::keep(L::finite(x), x));
      sk[j] = L::add(sk[j], L::keep(L::finite(y), y));
      mv[j] = L::max(mv[j], L::keep(L::finite(z), L::abs(z)));
    }
  }
  const auto n = L::set1(static_cast<float>(in.len));
  for (int64_t j = 0; j < kVectors; ++j) {
    // A true division, as in the portable loop; multiplying by a reciprocal could round
    // differently.
    L::store(out.qc + L::kLanes * j, L::div(sq[j], n));
    L::store(out.kc + L::kLanes * j, L::div(sk[j], n));
    L::store(out.ksum + L::kLanes * j, sk[j]);
    L::store(out.vmax + L::kLanes * j, mv[j]);
  }
}

// The largest finite |x - m| over the tile's real rows (x the bfloat16 rows at base), 0 for
// none, and whether any value was not finite.
template <class L>
LANES_TARGET float largestDeviation(const c10::BFloat16* base, const Source& in, int64_t from, int64_t to,
                                    const typename L::V* m, bool& bad) {
  constexpr int64_t kVectors = kD / L::kLanes;
  auto largest = L::zero();
  uint32_t notFinite = 0;
  for (int64_t r = from; r < to; ++r) {
    const c10::BFloat16* x = rowOf(base, in, r);
#pragma GCC unroll 16
    for (int64_t j = 0; j < kVectors; ++j) {
      const auto v = L::load(x + L::kLanes * j);
      const auto ok = L::finite(v);
      // A null m skips the centring, which is how the queries are measured. The mask is applied
      // after the subtraction, so an infinite input still counts as zero.
      largest = L::max(largest, L::keep(ok, L::abs(m ? L::sub(v, m[j]) : v)));
      // The complement also sets the bits above the lane count, so they are masked off: with eight
      // lanes only 0xFF remains.
      notFinite |= ~L::bits(ok) & ((1u << L::kLanes) - 1u);
    }
  }
  bad = notFinite != 0;
  return L::maxOf(largest);
}

template <class L>
LANES_TARGET void quantLanes(const Source& in, const float* kmean, const float* vinv, const QuantOut& out) {
  constexpr int64_t kVectors = kD / L::kLanes;
  typename L::V m[kVectors], vi[kVectors];
  for (int64_t j = 0; j < kVectors; ++j) {
    m[j] = L::load(kmean + L::kLanes * j);
    vi[j] = L::load(vinv + L::kLanes * j);
  }
  bool kBad = false;
  // The keys share one scale per tile, so the whole range of real rows goes through in one call
  // and one bad value flags the tile.
  const float kmax = largestDeviation<L>(in.k, in, 0, in.len, m, kBad);
  const float kscale = kmax > 0 ? kmax / 127.0f : 1.0f, kinv = 1.0f / kscale;
  *out.ksc = kscale;
  const auto vkinv = L::set1(kinv);
  uint64_t vBad[2] = {};
  for (int64_t r = 0; r < kR; ++r) {
    int8_t* k8 = out.k8 + r * kD;
    uint8_t* v8 = out.v8 + r * kD;
    // Padding rows get code 0. For values that is byte 128, because v8 stores the code plus 128.
    if (r >= in.len) {
      std::memset(k8, 0, kD);
      std::memset(v8, 128, kD);
      continue;
    }
    const c10::BFloat16 *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
#pragma GCC unroll 16
    for (int64_t j = 0; j < kVectors; ++j) {
      const int64_t c = L::kLanes * j;
      const auto x = L::load(k + c), y = L::load(v + c);
      // Subtracts the mean and then scales, in two rounded steps like the portable loop; fusing
      // them would change the bits.
      L::storeCodes(k8 + c, L::mul(L::sub(x, m[j]), vkinv));
      L::storeBiasedCodes(v8 + c, L::mul(y, vi[j]));
      const uint64_t bad = ~L::bits(L::finite(y)) & ((1u << L::kLanes) - 1u);
      // Channel c goes to bit c % 64 of word c / 64: with eight lanes, j = 9 starts at channel 72,
      // word 1, shift 8. A vector cannot straddle the words because the lane count divides 64.
      vBad[c / 64] |= bad << (c % 64);
    }
  }
  uint64_t qRows = 0;
  for (int64_t g = 0; g < 4; ++g) {
    // With in.len = 20 the groups stop at 16, 20, 20 and 20, so the last two read no rows and take
    // scale 1.
    const int64_t stop = std::min<int64_t>(16 * g + 16, in.len);
    float qmax = 0;
    for (int64_t r = 16 * g; r < stop; ++r) {
      bool bad = false;
      // Goes one row at a time because the bad flag has to name the row; the maximum over the
      // group comes out the same.
      qmax = std::max(qmax, largestDeviation<L>(in.q, in, r, r + 1, nullptr, bad));
      if (bad) qRows |= uint64_t{1} << r;
    }
    const float qs = qmax > 0 ? qmax / 127.0f : 1.0f, qinv = 1.0f / qs;
    out.qsc[g] = qs;
    const auto vqinv = L::set1(qinv);
    for (int64_t r = 16 * g; r < 16 * g + 16; ++r) {
      int8_t* q8 = out.q8 + r * kD;
      if (r >= in.len) {
        std::memset(q8, 0, kD);
        continue;
      }
      const c10::BFloat16* q = rowOf(in.q, in, r);
#pragma GCC unroll 16
      for (int64_t j = 0; j < kVectors; ++j) L::storeCodes(q8 + L::kLanes * j, L::mul(L::load(q + L::kLanes * j), vqinv));
    }
  }
  // Same order as quantPortable: query slots, key flag, then the two words of value channels.
  out.notFinite[0] = qRows;
  out.notFinite[1] = kBad ? ~uint64_t{0} : 0;
  out.notFinite[2] = vBad[0];
  out.notFinite[3] = vBad[1];
}

}  // namespace
}  // namespace h3::vsatiles

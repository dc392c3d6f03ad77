/*
 * Turns one tile of bfloat16 rows for one head into channel statistics, then into int8 codes with
 * their scales and a record of non-finite inputs. stats and quant each pick a portable loop or a
 * table of lane functions by CPU class. quant takes the head's mean key and the value scale
 * reciprocals as given, so both must be known before it runs. Nothing is kept between calls;
 * results go to the caller's buffers.
 */
#include "H3/H3VSAInt8Tiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace h3::vsatiles {
namespace {

using core::detail::toFloat;

constexpr int64_t kR = kRows, kD = kChannels;

// Rows interleave the heads, so with 8 heads, slot 5 and head 2 the row starts at (5 * 8 + 2) *
// 128 = 5376. Callers stay below in.len.
const c10::BFloat16* rowOf(const c10::BFloat16* base, const Source& in, int64_t r) {
  return base + (static_cast<int64_t>(in.slots[r]) * in.heads + in.h) * kD;
}

// Rounded to the nearest integer (ties to even) within [-127, 127]; NaN gives -127.
inline int8_t code(float x) {
  float r = std::nearbyint(x);
  // A NaN fails this comparison and so becomes -127; it must be gone before the integer cast,
  // which is undefined for NaN.
  r = r > -127.0f ? r : -127.0f;
  r = r < 127.0f ? r : 127.0f;
  return static_cast<int8_t>(r);
}

void statsPortable(const Source& in, const StatsOut& out) {
  float sq[kD] = {}, sk[kD] = {}, mv[kD] = {};
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16 *q = rowOf(in.q, in, r), *k = rowOf(in.k, in, r), *v = rowOf(in.v, in, r);
    for (int64_t d = 0; d < kD; ++d) {
      const float x = toFloat(q[d]), y = toFloat(k[d]), z = toFloat(v[d]);
      sq[d] += std::isfinite(x) ? x : 0.0f;
      sk[d] += std::isfinite(y) ? y : 0.0f;
      mv[d] = std::max(mv[d], std::isfinite(z) ? std::fabs(z) : 0.0f);
    }
  }
  // Skipped values still count in the divisor: 1, NaN, 3, 4 give 8 / 4 = 2.
  const float n = static_cast<float>(in.len);
  for (int64_t d = 0; d < kD; ++d) {
    out.qc[d] = sq[d] / n;
    out.kc[d] = sk[d] / n;
    out.ksum[d] = sk[d];
    out.vmax[d] = mv[d];
  }
}

void quantPortable(const Source& in, const float* m, const float* vi, const QuantOut& out) {
  uint64_t qRows = 0, kBad = 0, vBad[2] = {};
  float kmax = 0;
  for (int64_t r = 0; r < in.len; ++r) {
    const c10::BFloat16* k = rowOf(in.k, in, r);
    for (int64_t d = 0; d < kD; ++d) {
      const float x = toFloat(k[d]);
      if (std::isfinite(x)) kmax = std::max(kmax, std::fabs(x - m[d]));
      else kBad = ~uint64_t{0};
    }
  }
  // A largest deviation of 2.54 gives scale 0.02, so a deviation of 1 becomes code 50. A tile
  // equal to the mean takes scale 1 to avoid dividing by zero.
  const float kscale = kmax > 0 ? kmax / 127.0f : 1.0f, kinv = 1.0f / kscale;
  *out.ksc = kscale;
  // Runs over all 64 slots so that padding is written too: code 0 for keys, byte 128 for values.
  for (int64_t r = 0; r < kR; ++r) {
    const bool real = r < in.len;
    const c10::BFloat16 *k = real ? rowOf(in.k, in, r) : nullptr, *v = real ? rowOf(in.v, in, r) : nullptr;
    for (int64_t d = 0; d < kD; ++d) {
      out.k8[r * kD + d] = real ? code((toFloat(k[d]) - m[d]) * kinv) : 0;
      out.v8[r * kD + d] = static_cast<uint8_t>((real ? code(toFloat(v[d]) * vi[d]) : 0) + 128);
      if (real && !std::isfinite(toFloat(v[d]))) vBad[d / 64] |= uint64_t{1} << (d % 64);
    }
  }
  for (int64_t g = 0; g < 4; ++g) {
    float qmax = 0;
    // A group wholly past in.len finds no maximum and gets scale 1 with zero codes.
    for (int64_t r = 16 * g; r < 16 * g + 16 && r < in.len; ++r) {
      const c10::BFloat16* q = rowOf(in.q, in, r);
      for (int64_t d = 0; d < kD; ++d) {
        const float x = toFloat(q[d]);
        if (std::isfinite(x)) qmax = std::max(qmax, std::fabs(x));
        else qRows |= uint64_t{1} << r;
      }
    }
    const float qs = qmax > 0 ? qmax / 127.0f : 1.0f, qinv = 1.0f / qs;
    out.qsc[g] = qs;
    for (int64_t r = 16 * g; r < 16 * g + 16; ++r) {
      const c10::BFloat16* q = r < in.len ? rowOf(in.q, in, r) : nullptr;
      for (int64_t d = 0; d < kD; ++d) out.q8[r * kD + d] = q ? code(toFloat(q[d]) * qinv) : 0;
    }
  }
  out.notFinite[0] = qRows;
  out.notFinite[1] = kBad;
  out.notFinite[2] = vBad[0];
  out.notFinite[3] = vBad[1];
}

}  // namespace

// Callers should pass lanes = true only when this holds, since stats and quant fall back to AVX2
// without checking for it.
bool lanesAvailable() { return core::cpuClassAtLeast(core::CpuClass::avx2); }

void stats(const Source& in, const StatsOut& out, bool lanes) {
  if (!lanes) return statsPortable(in, out);
  (core::cpuClassAtLeast(core::CpuClass::avx512) ? lanesAvx512() : lanesAvx2()).stats(in, out);
}

void quant(const Source& in, const float* kmean, const float* vinv, const QuantOut& out, bool lanes) {
  if (!lanes) return quantPortable(in, kmean, vinv, out);
  (core::cpuClassAtLeast(core::CpuClass::avx512) ? lanesAvx512() : lanesAvx2()).quant(in, kmean, vinv, out);
}

}  // namespace h3::vsatiles

/*
 * Builds the three bfloat16 row loops once for whichever lane type L is plugged in and hands them
 * out as a table of function pointers. Each loop runs whole blocks of L::kLanes and then a scalar
 * tail. The two halves must round at the same points, or a channel's value would depend on its
 * position in the row.
 */
#pragma once
// The fused rows (H3FusedRows.hpp) as templates over their lanes (Lanes.hpp), for the one file
// per CPU class that builds them: it defines LANES_TARGET first and builds without FMA
// contraction, so that every multiply and add rounds on its own as the portable loops round.
#include <c10/util/BFloat16.h>

#include <cstdint>

#include "H3/H3FusedRows.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Lanes.hpp"

#ifndef LANES_TARGET
#error "define LANES_TARGET as the lanes' target before including H3FusedRowsLanes.hpp"
#endif

namespace h3::fusedrows {
namespace {

using core::detail::fromFloat;
using core::detail::toFloat;

// Gives the scalar tails the intermediate rounding that roundBfloat16 gives the lanes.
inline float r(float v) { return toFloat(fromFloat<c10::BFloat16>(v)); }

template <class L>
LANES_TARGET void modulateLanes(const c10::BFloat16* n, const c10::BFloat16* scale, const c10::BFloat16* shift,
                                c10::BFloat16* out, int64_t width) {
  const auto one = L::set1(1.0f);
  int64_t j = 0;
  for (; j + L::kLanes <= width; j += L::kLanes) {
    const auto s = L::roundBfloat16(L::add(one, L::load(scale + j)));
    // The final sum has no explicit rounding because storing it as bfloat16 is the rounding; the
    // tail's outer fromFloat matches it.
    L::store(out + j, L::add(L::roundBfloat16(L::mul(L::load(n + j), s)), L::load(shift + j)));
  }
  for (; j < width; ++j) out[j] = fromFloat<c10::BFloat16>(r(toFloat(n[j]) * r(1.0f + toFloat(scale[j]))) + toFloat(shift[j]));
}

template <class L>
LANES_TARGET void swigluLanes(const c10::BFloat16* a, const c10::BFloat16* b, const uint16_t* silu, c10::BFloat16* out,
                              int64_t width) {
  int64_t j = 0;
  for (; j + L::kLanes <= width; j += L::kLanes) L::store(out + j, L::mul(L::gatherBfloat16(silu, a + j), L::load(b + j)));
  for (; j < width; ++j) {
    c10::BFloat16 s;
    // The table holds raw bits, so they go straight into the bfloat16's storage and are not
    // converted as a number.
    s.x = silu[a[j].x];
    out[j] = fromFloat<c10::BFloat16>(toFloat(s) * toFloat(b[j]));
  }
}

template <class L>
LANES_TARGET void ropeLanes(const c10::BFloat16* x, const c10::BFloat16* cos, const c10::BFloat16* sin, c10::BFloat16* out,
                            int64_t half, int64_t d) {
  int64_t j = 0;
  for (; j + L::kLanes <= half; j += L::kLanes) {
    // Both halves are loaded before either is stored, since each output needs both inputs. With
    // half = 20 and 16 lanes, one block rotates channels 0-15 with 20-35, and the tail rotates
    // 16-19 with 36-39.
    const auto x1 = L::load(x + j), x2 = L::load(x + j + half), c = L::load(cos + j), s = L::load(sin + j);
    const auto a = L::sub(L::roundBfloat16(L::mul(x1, c)), L::roundBfloat16(L::mul(x2, s)));
    const auto b = L::add(L::roundBfloat16(L::mul(x2, c)), L::roundBfloat16(L::mul(x1, s)));
    L::store(out + j, a);
    L::store(out + j + half, b);
  }
  for (; j < half; ++j) {
    const float x1 = toFloat(x[j]), x2 = toFloat(x[j + half]), c = toFloat(cos[j]), s = toFloat(sin[j]);
    out[j] = fromFloat<c10::BFloat16>(r(x1 * c) - r(x2 * s));
    out[j + half] = fromFloat<c10::BFloat16>(r(x2 * c) + r(x1 * s));
  }
  for (j = 2 * half; j < d; ++j) out[j] = x[j];
}

template <class L>
Kernels kernelsOf() {
  return {modulateLanes<L>, swigluLanes<L>, ropeLanes<L>};
}

}  // namespace
}  // namespace h3::fusedrows

#pragma once
// The row softmax and the running softmax's tile step as templates over their lanes (Lanes.hpp),
// for the one file per CPU class that builds them: it defines LANES_TARGET as its width's target
// first. Every width takes the same steps in chunks of sixteen values, so all give the same bits.

#include "VelmoraCore/Compute/Lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#ifndef LANES_TARGET
#error "define LANES_TARGET as the lanes' target before including SoftmaxLanes.hpp"
#endif

namespace core::detail {
namespace {

// exp on every lane: Cody-Waite reduction by ln 2 and a degree-6 polynomial, then 2^n.
template <class L>
LANES_TARGET __attribute__((always_inline)) inline typename L::V expLanes(typename L::V x) {
  x = L::max(L::min(x, L::set1(88.7f)), L::set1(-104.0f));
  const auto n = L::roundNearest(L::mul(x, L::set1(1.44269504089f)));
  auto r = L::fnmadd(n, L::set1(0.693359375f), x);
  r = L::fnmadd(n, L::set1(-2.12194440e-4f), r);
  auto p = L::set1(1.9875691500e-4f);
  p = L::fmadd(p, r, L::set1(1.3981999507e-3f));
  p = L::fmadd(p, r, L::set1(8.3334519073e-3f));
  p = L::fmadd(p, r, L::set1(4.1665795894e-2f));
  p = L::fmadd(p, r, L::set1(1.6666665459e-1f));
  p = L::fmadd(p, r, L::set1(5.0000001201e-1f));
  p = L::fmadd(L::mul(p, r), r, L::add(r, L::set1(1.0f)));
  return L::scale2n(p, n);
}

// The register of chunk lane group h of the sixteen values from j: how many of them lie before n.
inline int64_t liveIn(int64_t n, int64_t from, int64_t lanes) { return std::clamp<int64_t>(n - from, 0, lanes); }

template <class L>
LANES_TARGET __attribute__((always_inline)) inline typename L::V loadOr(const float* p, int64_t live, float fill) {
  return live == L::kLanes ? L::load(p) : L::loadFirst(p, live, fill);
}

// The largest of x[0 .. n), -inf for none.
template <class L>
LANES_TARGET float maxOf(const float* x, int64_t n) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  typename L::V m[L::kPerChunk];
  for (int h = 0; h < L::kPerChunk; ++h) m[h] = L::set1(kNegInf);
  for (int64_t j = 0; j < n; j += 16)
    for (int h = 0; h < L::kPerChunk; ++h) {
      const int64_t at = j + h * L::kLanes;
      m[h] = L::max(m[h], loadOr<L>(x + at, liveIn(n, at, L::kLanes), kNegInf));
    }
  return L::maxChunk(m);
}

// row[j] = exp((row[j] - max) * scale) / sum over the row (Softmax.hpp's softmaxRow).
template <class L>
LANES_TARGET void softmaxRowLanes(float* row, int64_t n, float scale) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const float m = maxOf<L>(row, n);
  if (m == kNegInf) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  const auto vmax = L::set1(m), vscale = L::set1(scale), negInf = L::set1(kNegInf);
  typename L::V sum[L::kPerChunk];
  for (int h = 0; h < L::kPerChunk; ++h) sum[h] = L::zero();
  for (int64_t j = 0; j < n; j += 16)
    for (int h = 0; h < L::kPerChunk; ++h) {
      const int64_t at = j + h * L::kLanes, live = liveIn(n, at, L::kLanes);
      if (live == 0) continue;
      const auto x = loadOr<L>(row + at, live, kNegInf);
      const auto e = L::keepWhereNot(expLanes<L>(L::mul(L::sub(x, vmax), vscale)), x, negInf);
      sum[h] = L::add(sum[h], e);
      if (live == L::kLanes) L::store(row + at, e);
      else L::storeFirst(row + at, e, live);
    }
  const auto inv = L::set1(1.0f / L::sumChunk(sum));
  for (int64_t j = 0; j < n; j += L::kLanes) {
    const int64_t live = liveIn(n, j, L::kLanes);
    const auto p = L::mul(loadOr<L>(row + j, live, 0.0f), inv);
    if (live == L::kLanes) L::store(row + j, p);
    else L::storeFirst(row + j, p, live);
  }
}

template <class L>
LANES_TARGET __attribute__((always_inline)) inline void storeProbabilities(float* p, typename L::V e, int64_t live) {
  if (live == L::kLanes) L::store(p, e);
  else L::storeFirst(p, e, live);
}
template <class L>
LANES_TARGET __attribute__((always_inline)) inline void storeProbabilities(uint16_t* p, typename L::V e, int64_t live) {
  L::storeBfloat16First(p, e, live);
}

// One tile step of a running softmax (Softmax.hpp's softmaxTileRow).
template <class L, typename P>
LANES_TARGET float softmaxTileRowLanes(const float* x, int64_t n, int64_t padded, float scale, float& max, float& sum,
                                       P* p) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const float next = std::max(max, maxOf<L>(x, n));
  if (next == kNegInf) {
    std::fill(p, p + padded, P(0));
    return 0.0f;
  }
  const float factor = max == kNegInf ? 0.0f : L::first(expLanes<L>(L::set1((max - next) * scale)));
  const auto vmax = L::set1(next), vscale = L::set1(scale), negInf = L::set1(kNegInf);
  typename L::V vsum[L::kPerChunk];
  for (int h = 0; h < L::kPerChunk; ++h) vsum[h] = L::zero();
  for (int64_t j = 0; j < padded; j += 16)
    for (int h = 0; h < L::kPerChunk; ++h) {
      const int64_t at = j + h * L::kLanes, store = liveIn(padded, at, L::kLanes);
      if (store == 0) continue;
      const auto s = loadOr<L>(x + at, liveIn(n, at, L::kLanes), kNegInf);
      const auto e = L::keepWhereNot(expLanes<L>(L::mul(L::sub(s, vmax), vscale)), s, negInf);
      vsum[h] = L::add(vsum[h], e);
      storeProbabilities<L>(p + at, e, store);
    }
  sum = sum * factor + L::sumChunk(vsum);
  max = next;
  return factor;
}

}  // namespace
}  // namespace core::detail

#pragma once
// The float32 score and value tiles of the flash attention as templates over their lanes
// (Lanes.hpp), for the one file per CPU class that builds them (it defines LANES_TARGET first).
// Every score and output is one lane's chain of fused multiply-adds in key or width order, so all
// widths give the same bits.

#include "VelmoraCore/Compute/FlashTiles.hpp"
#include "VelmoraCore/Compute/Lanes.hpp"
#include "VelmoraCore/Compute/SoftmaxLanes.hpp"

#ifndef LANES_TARGET
#error "define LANES_TARGET as the lanes' target before including FlashFloatTiles.hpp"
#endif

namespace core::detail::flash {
namespace {

template <class L, int NV>
LANES_TARGET void scoreTileFloat(const uint32_t* q, const uint32_t* keys, int64_t steps, float* scores) {
  typename L::V c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = L::zero();
  const int64_t tileStride = steps * L::kLanes;
  const auto* qf = reinterpret_cast<const float*>(q);
  const auto* kf = reinterpret_cast<const float*>(keys);
  for (int64_t d = 0; d < steps; ++d) {
    typename L::V b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = L::load(kf + j * tileStride + d * L::kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const auto a = L::set1(qf[d * kMr + r]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = L::fmadd(a, b[j], c[r][j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) L::store(scores + r * kBlockKeys + j * L::kLanes, c[r][j]);
}

template <class L, int NV>
LANES_TARGET void valueTileFloat(const float* probs, const uint32_t* values, int64_t valueStride, int64_t keys,
                                 const float* factor, float* out, int64_t ldo) {
  typename L::V c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    const auto f = L::set1(factor[r]);
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = L::mul(L::load(out + r * ldo + j * L::kLanes), f);
  }
  const auto* vf = reinterpret_cast<const float*>(values);
  for (int64_t key = 0; key < keys; ++key) {
    typename L::V b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = L::load(vf + key * valueStride + j * L::kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const auto a = L::set1(probs[r * kBlockKeys + key]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = L::fmadd(a, b[j], c[r][j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) L::store(out + r * ldo + j * L::kLanes, c[r][j]);
}

// The float32 kernels of lanes L, at most MaxVectors vectors a tile (what the registers hold:
// kMr x MaxVectors sums, MaxVectors key or value vectors and a broadcast).
template <class L, int MaxVectors>
TileKernels<float> floatTiles() {
  static_assert(MaxVectors == 2 || MaxVectors == 4);
  TileKernels<float> k{L::kLanes, 1, MaxVectors, {}, {}, core::detail::softmaxTileRowLanes<L, float>};
  k.score[1] = scoreTileFloat<L, 1>;
  k.score[2] = scoreTileFloat<L, 2>;
  k.value[1] = valueTileFloat<L, 1>;
  k.value[2] = valueTileFloat<L, 2>;
  if constexpr (MaxVectors == 4) {
    k.score[3] = scoreTileFloat<L, 3>;
    k.score[4] = scoreTileFloat<L, 4>;
    k.value[3] = valueTileFloat<L, 3>;
    k.value[4] = valueTileFloat<L, 4>;
  }
  return k;
}

}  // namespace
}  // namespace core::detail::flash

#pragma once
// The micro tile and the tile transpose of the float32 panel product, written once over lane
// traits. Each lanes file includes this under its own target pragma, after every other header, so
// that the AVX-512 form is the AVX2 form's code at twice the width: what the AVX2 build tests,
// the AVX-512 build runs.
//
// Lane traits L give: V (a vector of kLanes floats), kVectors (vectors per tile row), zero(),
// load(p), store(p, v), broadcast(p), fma(a, b, c) = a * b + c, and transpose(r), which turns
// kLanes rows of kLanes floats into their columns in place.

#include <cstdint>

#include "VelmoraCore/Compute/FloatPanelLanes.hpp"

namespace core::detail::panels {

template <typename L>
struct Kernel {
  using V = typename L::V;
  static constexpr int kMr = static_cast<int>(kPanelRows);
  static constexpr int kVectors = L::kVectors;
  static constexpr int64_t kNr = static_cast<int64_t>(L::kLanes) * L::kVectors;

  // acc[kMr][kNr] (row stride ldc) = (first ? 0 : acc) + rows times a tile block: row r's values
  // start at rows[r], the tile block b holds `steps` steps of kNr weights.
  static void micro(const float* const* rows, const float* b, int64_t steps, float* acc, int64_t ldc, bool first) {
    V c[kMr][kVectors];
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < kVectors; ++j) c[r][j] = first ? L::zero() : L::load(acc + r * ldc + j * L::kLanes);
    }
    const float* a[kMr];
    for (int r = 0; r < kMr; ++r) a[r] = rows[r];
    for (int64_t s = 0; s < steps; ++s) {
      V w[kVectors];
#pragma GCC unroll 4
      for (int j = 0; j < kVectors; ++j) w[j] = L::load(b + s * kNr + j * L::kLanes);
#pragma GCC unroll 6
      for (int r = 0; r < kMr; ++r) {
        const V x = L::broadcast(a[r] + s);
#pragma GCC unroll 4
        for (int j = 0; j < kVectors; ++j) c[r][j] = L::fma(x, w[j], c[r][j]);
      }
    }
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < kVectors; ++j) L::store(acc + r * ldc + j * L::kLanes, c[r][j]);
    }
  }

  // kLanes rows of k floats (row stride ld) into kLanes adjacent columns of a tile [k][kNr], the
  // first at `tile`: blocks of kLanes x kLanes transposed in registers, one vector store per step.
  static void transposeIntoTile(const float* rows, int64_t ld, int64_t k, float* tile) {
    const int64_t whole = k / L::kLanes * L::kLanes;
    for (int64_t s0 = 0; s0 < whole; s0 += L::kLanes) {
      V r[L::kLanes];
      for (int i = 0; i < L::kLanes; ++i) r[i] = L::load(rows + i * ld + s0);
      L::transpose(r);
      for (int j = 0; j < L::kLanes; ++j) L::store(tile + (s0 + j) * kNr, r[j]);
    }
    for (int64_t s = whole; s < k; ++s) {
      for (int i = 0; i < L::kLanes; ++i) tile[s * kNr + i] = rows[i * ld + s];
    }
  }
};

}  // namespace core::detail::panels

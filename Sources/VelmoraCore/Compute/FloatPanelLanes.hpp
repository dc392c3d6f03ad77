#pragma once
// The lane widths the float32 panel product runs at, each its micro tile and tile transpose built
// from one template (FloatPanelKernel.hpp) under its own target.

#include <cstdint>

namespace core::detail::panels {

// Rows of a micro tile: its sums fill all but a few vector registers at either width.
inline constexpr int64_t kPanelRows = 6;

struct PanelLanes {
  const char* name;
  int64_t nr;             // outputs per tile: the micro tile's width
  int64_t lanes;          // floats per vector: the rows one transpose takes
  int64_t tilesPerBlock;  // tiles a thread decodes together
  int64_t stepBlock;      // K steps of one tile block that stay in the first-level cache
  // acc[6][nr] (row stride ldc) = (first ? 0 : acc) + the rows (row r from rows[r], `steps`
  // values) times a tile block [steps][nr].
  void (*micro)(const float* const* rows, const float* b, int64_t steps, float* acc, int64_t ldc, bool first);
  // `lanes` rows of k floats (row stride ld) into as many adjacent columns of a tile [k][nr].
  void (*transposeIntoTile)(const float* rows, int64_t ld, int64_t k, float* tile);
};

// AVX2 and FMA: 8 lanes, tiles of 16 outputs.
const PanelLanes& avx2Lanes();
// AVX-512 F: 16 lanes, tiles of 64 outputs.
const PanelLanes& avx512Lanes();

}  // namespace core::detail::panels

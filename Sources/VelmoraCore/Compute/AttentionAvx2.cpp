// Attention's softmax and float32 flash tiles on eight AVX2 lanes.
#include "VelmoraCore/Compute/Avx2.hpp"

#define LANES_TARGET AVX2_TARGET
#include "VelmoraCore/Compute/FlashFloatTiles.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

namespace core::detail {

const SoftmaxKernels& softmaxAvx2() {
  static const SoftmaxKernels k{softmaxRowLanes<Lanes8>, softmaxTileRowLanes<Lanes8, float>,
                                softmaxTileRowLanes<Lanes8, uint16_t>};
  return k;
}

// Sixteen registers: 6 x 2 sums, two key or value vectors and a broadcast.
const flash::TileKernels<float>& flash::floatTilesAvx2() {
  static const TileKernels<float> k = floatTiles<Lanes8, 2>();
  return k;
}

}  // namespace core::detail

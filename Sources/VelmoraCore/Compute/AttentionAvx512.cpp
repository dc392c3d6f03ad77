// Attention's softmax and float32 flash tiles on sixteen AVX-512 lanes (_mm512_ forms through
// Lanes16).
#include "VelmoraCore/Compute/Avx512.hpp"

#define LANES_TARGET AVX512_TARGET
#include "VelmoraCore/Compute/FlashFloatTiles.hpp"
#include "VelmoraCore/Compute/Softmax.hpp"

namespace core::detail {

const SoftmaxKernels& softmaxAvx512() {
  static const SoftmaxKernels k{softmaxRowLanes<Lanes16>, softmaxTileRowLanes<Lanes16, float>,
                                softmaxTileRowLanes<Lanes16, uint16_t>};
  return k;
}

// Thirty-two registers: 6 x 4 sums, four key or value vectors and a broadcast.
const flash::TileKernels<float>& flash::floatTilesAvx512() {
  static const TileKernels<float> k = floatTiles<Lanes16, 4>();
  return k;
}

}  // namespace core::detail

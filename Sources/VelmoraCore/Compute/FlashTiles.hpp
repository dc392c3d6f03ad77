#pragma once
// What the flash attention's block loop (FlashAttention.cpp) asks of the micro kernels of one CPU
// class: score and value tiles of kMr query rows and the running softmax's tile step, with the
// layouts they read. The float32 kernels come in one lane width per class (8 on AVX2, 16 on
// AVX-512) with the same bits; the bfloat16 pair kernels need AVX-512 BF16.

#include <cstdint>

namespace core::detail::flash {

constexpr int64_t kMr = 6;           // query rows per micro tile
constexpr int64_t kBlockRows = 96;   // most query rows per task
constexpr int64_t kBlockKeys = 128;  // keys per score tile
static_assert(kBlockRows % kMr == 0 && (kBlockRows / kMr & (kBlockRows / kMr - 1)) == 0 && kBlockKeys % 16 == 0);

// scores[kMr][kBlockKeys] = query panel [step][kMr] times `vectors` key tiles [step][lanes], in
// 32-bit words (a float32, or a pair of bfloat16 values), each key tile `steps` * lanes words.
using ScoreTile = void (*)(const uint32_t* q, const uint32_t* keys, int64_t steps, float* scores);

// out[kMr][vectors * lanes] (row stride ldo) = out * factor[r] + probabilities [kMr][keys] (row
// stride kBlockKeys) times values [key step][valueStride].
template <typename P>
using ValueTile = void (*)(const P* probs, const uint32_t* values, int64_t valueStride, int64_t steps,
                           const float* factor, float* out, int64_t ldo);

// Softmax.hpp's softmaxTileRow.
template <typename P>
using SoftmaxTile = float (*)(const float* x, int64_t n, int64_t padded, float scale, float& max, float& sum, P* p);

// P is the probabilities' storage: float, or bfloat16 bits for the pair kernels.
template <typename P>
struct TileKernels {
  int64_t lanes;    // keys per key tile, value columns per vector
  int64_t perWord;  // values per 32-bit word: 1 (float32) or 2 (bfloat16 pairs)
  int64_t maxVectors;
  ScoreTile score[5];  // by the number of vectors, 1 ... maxVectors
  ValueTile<P> value[5];
  SoftmaxTile<P> softmax;
};

const TileKernels<float>& floatTilesAvx2();
const TileKernels<float>& floatTilesAvx512();
const TileKernels<uint16_t>& bfloat16PairTiles();

}  // namespace core::detail::flash

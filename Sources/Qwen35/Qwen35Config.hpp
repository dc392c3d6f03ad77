#pragma once
// Settings of the Qwen3.5 hybrid text tower and its delta nets. Head counts are read from the
// checkpoint's projection shapes; head widths, rotary settings and epsilon come from here.
#include <cstdint>

namespace qwen35 {

struct Qwen35Config {
  int64_t heads = 16;            // query heads of the attention layers
  int64_t kvHeads = 4;           // key/value heads of the attention layers
  int64_t headDim = 256;         // width of one attention head
  int64_t rotaryDim = 64;        // leading channels of each attention head that are rotated
  float ropeTheta = 1e7f;
  float eps = 1e-6f;             // every RMS normalisation of the tower and its delta nets
  int64_t linearKeyHeads = 16;   // key heads of the delta nets
  int64_t linearValueHeads = 32; // value heads of the delta nets
  int64_t linearHeadDim = 128;   // head width of the delta nets, keys and values alike
  int64_t convKernel = 4;        // the delta net reads its kernel length from the weight

  // Every fourth layer (3, 7, 11, ...) is softmax attention; the others are delta nets.
  static bool isFullAttention(int64_t layer) { return (layer & 3) == 3; }
};

}  // namespace qwen35

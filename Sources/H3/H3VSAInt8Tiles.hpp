#pragma once
// The per-tile steps of the INT8 attention's statistics and quantisation, for one (tile, head):
// a portable loop, and AVX2 and AVX-512 lanes with its bits. Values that are not finite are left
// out of every sum, maximum and scale (so that they cannot spoil the other rows' codes) and
// reported to the kernel instead, which makes the outputs they reach NaN.
#include <c10/util/BFloat16.h>

#include <cstdint>

namespace h3::vsatiles {

constexpr int64_t kRows = 64, kChannels = 128;

// q, k, v [rows, heads, 128] contiguous bfloat16 and the plan's slots of one tile.
struct Source {
  const c10::BFloat16 *q = nullptr, *k = nullptr, *v = nullptr;
  int64_t heads = 0;
  const int32_t* slots = nullptr;  // the tile's 64 entries of the plan's src
  int64_t len = 1;                 // its real rows, at least 1
  int64_t h = 0;
};

// 128 floats each: the tile sums of q and k over its real rows divided by len, the key sum and
// the largest magnitude of v.
struct StatsOut {
  float *qc = nullptr, *kc = nullptr, *ksum = nullptr, *vmax = nullptr;
};

// Codes of one tile: q8, k8, v8 [64][128], four query scales, the key scale, and the tile's
// record of non-finite inputs (query slots, keys (0 or all ones), value channels in two words).
struct QuantOut {
  int8_t* q8 = nullptr;
  float* qsc = nullptr;
  int8_t* k8 = nullptr;
  float* ksc = nullptr;
  uint8_t* v8 = nullptr;
  uint64_t* notFinite = nullptr;
};

// Whether the CPU class has lanes for them (AVX2 at least; AVX-512 takes sixteen).
bool lanesAvailable();

void stats(const Source& in, const StatsOut& out, bool lanes);
// kmean [128] is the head's mean key, vinv [128] the reciprocals of its value scales.
void quant(const Source& in, const float* kmean, const float* vinv, const QuantOut& out, bool lanes);

// The lanes of one width, which the functions above choose by CPU class.
struct Lanes {
  void (*stats)(const Source& in, const StatsOut& out);
  void (*quant)(const Source& in, const float* kmean, const float* vinv, const QuantOut& out);
};
const Lanes& lanesAvx2();
const Lanes& lanesAvx512();

}  // namespace h3::vsatiles

#pragma once
// The CPU form of the INT8 tile attention: one task is one head and one query tile (or, staged,
// a group of all-dense query tiles that share each packed key/value tile). Integer products
// run as AVX-512 VNNI byte dot products (H3VSAInt8Vnni), as AVX2 16-bit pair multiply-adds
// (H3VSAInt8Avx2) or as portable loops; all give the same int32 sums and take the same float
// steps in the same order, so all give the same bits.
#include <cstdint>

namespace h3::vsakernel {

enum class Path { portable, avx2, vnni };

struct Problem {
  int64_t heads = 0, rows = 0, blocks = 0, prefix = 0, maxK = 1;
  const int8_t* q8 = nullptr;    // [H, NB*64, 128]
  const float* qsc = nullptr;    // [H, NB*4]
  const int8_t* k8 = nullptr;    // [H, NB, 64, 128]
  const float* ksc = nullptr;    // [H, NB]
  const uint8_t* v8 = nullptr;   // [H, NB, 64, 128], value + 128
  const float* vsc = nullptr;    // [H, 128]
  const int32_t* src = nullptr;  // [NB*64]
  const int32_t* blen = nullptr; // [NB]
  const int32_t* idx = nullptr;  // [H, NVQ, maxK]
  const int32_t* cnt = nullptr;  // [H, NVQ]
  uint16_t* out = nullptr;       // bfloat16 bits [rows, H, 128]
  // Where the inputs held values that are not finite (null when none did): per tile, the slots
  // whose query row holds one, whether a key row holds one (all ones), and the channels in which
  // a value row holds one (two words). The outputs they reach are NaN.
  const uint64_t* notFinite = nullptr;  // [H, NB, 4]
  // Scratch of the VNNI path, which packs the value tiles once per call.
  int8_t* valueQuads = nullptr;  // [H, NB, 64 * 128]
  int32_t* keyBias = nullptr;    // [H, NB, 64]
};

// The key tiles query tile qb of head h visits, in order: all of them when dense, else its list.
template <typename F>
void forEachKey(const Problem& p, int64_t h, int64_t qb, const F& f) {
  if (qb < p.prefix) {
    for (int64_t kb = 0; kb < p.blocks; ++kb) f(kb);
    return;
  }
  const int64_t i = qb - p.prefix, nvq = p.blocks - p.prefix;
  const int64_t n = p.cnt[h * nvq + i] < p.maxK ? p.cnt[h * nvq + i] : p.maxK;
  const int32_t* list = p.idx + (h * nvq + i) * p.maxK;
  for (int64_t j = 0; j < n; ++j) f(list[j]);
}

// Which outputs of one query tile the non-finite inputs reach: its own query rows, every row once
// it visits a key tile with a non-finite key, and the channels of non-finite values it visits.
struct NotFiniteReach {
  uint64_t rows = 0, channels[2] = {};
  void begin(const Problem& p, int64_t h, int64_t qb);
  void visit(const Problem& p, int64_t h, int64_t kb);
  // NaN into the reached outputs of query tile qb (after its rows are written).
  void mark(const Problem& p, int64_t h, int64_t qb) const;
};

// Runs every (head, query tile) task over ATen's intra-op threads. `qbs` query tiles share one
// packed key/value tile when `staged` (only meaningful when every query tile is dense).
void run(const Problem& p, Path path, bool staged, int64_t qbs);

// 2^x as the softmax uses it, in its scalar and its 8-lane form (bit-identical).
float exp2Fast(float x);
void exp2Fast8(const float* x, float* y);

}  // namespace h3::vsakernel

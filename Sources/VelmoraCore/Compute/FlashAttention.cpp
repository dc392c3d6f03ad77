#include "VelmoraCore/Compute/FlashAttention.hpp"

#include "VelmoraCore/Compute/Softmax.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace core::detail {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int64_t kMr = 6;          // query rows per micro tile
constexpr int64_t kLanes = 16;      // keys or value columns per vector
constexpr int64_t kBlockRows = 96;  // most query rows per task
constexpr int64_t kBlockKeys = 128;  // keys per score tile
static_assert(kBlockRows % kMr == 0 && (kBlockRows / kMr & (kBlockRows / kMr - 1)) == 0 && kBlockKeys % kLanes == 0);

#define BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512bf16")))
#define F32_TARGET AVX512_TARGET

int64_t roundUp(int64_t x, int64_t to) { return (x + to - 1) / to * to; }

// The 32-bit word of step `i` along a row of n values: two bfloat16 values (the first in the low
// half, one vdpbf16ps pair) or one float32, zero past the end.
inline uint32_t wordOf(const uint16_t* row, int64_t i, int64_t n) {
  return uint32_t(row[2 * i]) | (2 * i + 1 < n ? uint32_t(row[2 * i + 1]) << 16 : 0u);
}
inline uint32_t wordOf(const float* row, int64_t i, int64_t) {
  uint32_t w;
  std::memcpy(&w, row + i, 4);
  return w;
}
// Step `i` of a value column c (rows `stride` apart): keys 2i and 2i + 1 as a bfloat16 pair, or
// key i in float32.
inline uint32_t valueWordOf(const uint16_t* v, int64_t i, int64_t c, int64_t keys, int64_t stride) {
  const uint32_t lo = v[2 * i * stride + c];
  return lo | (2 * i + 1 < keys ? uint32_t(v[(2 * i + 1) * stride + c]) << 16 : 0u);
}
inline uint32_t valueWordOf(const float* v, int64_t i, int64_t c, int64_t, int64_t stride) {
  uint32_t w;
  std::memcpy(&w, v + i * stride + c, 4);
  return w;
}

// The rows of a [B, H, L, D] operand with a contiguous last axis, read or written in place.
template <typename T>
struct Rows {
  T* data;
  int64_t batch, head, row;  // strides in elements
  T* at(int64_t b, int64_t h, int64_t r) const { return data + b * batch + h * head + r * row; }
};

// The key and value heads in the kernels' layouts, per group (batch x key/value head), in 32-bit
// words of kPer values: keys [key tile of 16][width step][16 keys] and values [key step][padded
// value width], zero past the ends.
template <typename T>
struct PackedKeysValues {
  static constexpr int64_t kPer = std::is_same_v<T, float> ? 1 : 2;
  int64_t steps, keyTiles, keySteps, valueStride;
  at::Tensor keys, values;  // 32-bit words, held as int32
  const uint32_t* keysOf(int64_t group) const { return words(keys) + group * keyTiles * steps * kLanes; }
  const uint32_t* valuesOf(int64_t group) const { return words(values) + group * keySteps * valueStride; }
  static uint32_t* words(const at::Tensor& t) { return reinterpret_cast<uint32_t*>(t.data_ptr<int32_t>()); }
};

template <typename T>
PackedKeysValues<T> packKeysValues(const Rows<const T>& k, const Rows<const T>& v, const AttentionGeometry& g) {
  using Packed = PackedKeysValues<T>;
  Packed p;
  p.steps = (g.width + Packed::kPer - 1) / Packed::kPer;
  p.keyTiles = roundUp(g.keys, kBlockKeys) / kLanes;
  p.keySteps = roundUp(g.keys, kBlockKeys) / Packed::kPer;
  p.valueStride = roundUp(g.valueWidth, kLanes);
  const int64_t groups = g.batch * g.kvHeads;
  p.keys = at::zeros({groups * p.keyTiles * p.steps * kLanes}, at::kInt);
  p.values = at::zeros({groups * p.keySteps * p.valueStride}, at::kInt);
  const int64_t stepsPerTile = kLanes / Packed::kPer;
  at::parallel_for(0, groups * p.keyTiles, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t group = t / p.keyTiles, tile = t % p.keyTiles;
      const int64_t batch = group / g.kvHeads, head = group % g.kvHeads;
      uint32_t* kdst = Packed::words(p.keys) + t * p.steps * kLanes;
      for (int64_t lane = 0; lane < kLanes; ++lane) {
        const int64_t key = tile * kLanes + lane;
        if (key >= g.keys) break;
        const T* row = k.at(batch, head, key);
        for (int64_t d = 0; d < p.steps; ++d) kdst[d * kLanes + lane] = wordOf(row, d, g.width);
      }
      const T* vg = v.at(batch, head, 0);
      for (int64_t step = tile * stepsPerTile; step < (tile + 1) * stepsPerTile; ++step) {
        if (step * Packed::kPer >= g.keys) break;
        uint32_t* vdst = Packed::words(p.values) + (group * p.keySteps + step) * p.valueStride;
        for (int64_t c = 0; c < g.valueWidth; ++c) vdst[c] = valueWordOf(vg, step, c, g.keys, v.row);
      }
    }
  });
  return p;
}

// scores[kMr][kBlockKeys] = query panel [pair][kMr] times NV key tiles [pair][16].
template <int NV>
BF16_TARGET void scoreTile(const uint32_t* q, const uint32_t* keys, int64_t pairs, float* scores) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_setzero_ps();
  const int64_t tileStride = pairs * kLanes;
  for (int64_t d = 0; d < pairs; ++d) {
    __m512bh b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = (__m512bh)_mm512_loadu_si512(keys + j * tileStride + d * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m512bh a = (__m512bh)_mm512_set1_epi32(static_cast<int>(q[d * kMr + r]));
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_dpbf16_ps(c[r][j], a, b[j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(scores + r * kBlockKeys + j * kLanes, c[r][j]);
}

// out[kMr][NV * 16] (row stride ldo) = out * factor[r] + probabilities [kMr][keys] (bfloat16,
// row stride kBlockKeys) times values [key pair][valueStride].
template <int NV>
BF16_TARGET void valueTile(const uint16_t* probs, const uint32_t* values, int64_t valueStride,
                           int64_t keyPairs, const float* factor, float* out, int64_t ldo) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    const __m512 f = _mm512_set1_ps(factor[r]);
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_mul_ps(_mm512_loadu_ps(out + r * ldo + j * kLanes), f);
  }
  for (int64_t kp = 0; kp < keyPairs; ++kp) {
    __m512bh b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = (__m512bh)_mm512_loadu_si512(values + kp * valueStride + j * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      uint32_t pair;
      std::memcpy(&pair, probs + r * kBlockKeys + 2 * kp, 4);
      const __m512bh a = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_dpbf16_ps(c[r][j], a, b[j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(out + r * ldo + j * kLanes, c[r][j]);
}

template <int NV>
F32_TARGET void scoreTileF32(const uint32_t* q, const uint32_t* keys, int64_t steps, float* scores) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_setzero_ps();
  const int64_t tileStride = steps * kLanes;
  const auto* qf = reinterpret_cast<const float*>(q);
  const auto* kf = reinterpret_cast<const float*>(keys);
  for (int64_t d = 0; d < steps; ++d) {
    __m512 b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = _mm512_loadu_ps(kf + j * tileStride + d * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m512 a = _mm512_set1_ps(qf[d * kMr + r]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_fmadd_ps(a, b[j], c[r][j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(scores + r * kBlockKeys + j * kLanes, c[r][j]);
}

template <int NV>
F32_TARGET void valueTileF32(const float* probs, const uint32_t* values, int64_t valueStride,
                             int64_t keys, const float* factor, float* out, int64_t ldo) {
  __m512 c[kMr][NV];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    const __m512 f = _mm512_set1_ps(factor[r]);
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) c[r][j] = _mm512_mul_ps(_mm512_loadu_ps(out + r * ldo + j * kLanes), f);
  }
  const auto* vf = reinterpret_cast<const float*>(values);
  for (int64_t key = 0; key < keys; ++key) {
    __m512 b[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) b[j] = _mm512_loadu_ps(vf + key * valueStride + j * kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m512 a = _mm512_set1_ps(probs[r * kBlockKeys + key]);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) c[r][j] = _mm512_fmadd_ps(a, b[j], c[r][j]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(out + r * ldo + j * kLanes, c[r][j]);
}

// The micro kernels of one element type: T is c10's bfloat16 bits (uint16_t) or float.
template <typename T>
struct Kernels;
template <>
struct Kernels<uint16_t> {
  using Prob = uint16_t;
  using Score = void (*)(const uint32_t*, const uint32_t*, int64_t, float*);
  using Value = void (*)(const uint16_t*, const uint32_t*, int64_t, int64_t, const float*, float*, int64_t);
  static constexpr Score score[5] = {nullptr, scoreTile<1>, scoreTile<2>, scoreTile<3>, scoreTile<4>};
  static constexpr Value value[5] = {nullptr, valueTile<1>, valueTile<2>, valueTile<3>, valueTile<4>};
  static void store(float v, uint16_t* dst) { *dst = c10::BFloat16(v).x; }
};
template <>
struct Kernels<float> {
  using Prob = float;
  using Score = void (*)(const uint32_t*, const uint32_t*, int64_t, float*);
  using Value = void (*)(const float*, const uint32_t*, int64_t, int64_t, const float*, float*, int64_t);
  static constexpr Score score[5] = {nullptr, scoreTileF32<1>, scoreTileF32<2>, scoreTileF32<3>, scoreTileF32<4>};
  static constexpr Value value[5] = {nullptr, valueTileF32<1>, valueTileF32<2>, valueTileF32<3>, valueTileF32<4>};
  static void store(float v, float* dst) { *dst = v; }
};

// Per task: one block of query rows of one head, walked over the key tiles.
struct Block {
  int64_t group, ratioIndex, batch, head, row0, rows;
};

template <typename T>
class BlockRunner {
 public:
  using K = Kernels<T>;
  BlockRunner(const AttentionGeometry& g, const MaskView& mask, float scale, const PackedKeysValues<T>& kv)
      : g_(g), mask_(mask), scale_(scale), kv_(kv),
        query_(static_cast<size_t>(kBlockRows / kMr * kv.steps * kMr)),
        scores_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        probs_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        out_(static_cast<size_t>(kBlockRows * kv.valueStride)),
        max_(kBlockRows), sum_(kBlockRows), factor_(kBlockRows) {}

  void run(const Block& b, const Rows<const T>& q, const Rows<T>& out) {
    packQueries(b, q);
    std::fill(max_.begin(), max_.end(), kNegInf);
    std::fill(sum_.begin(), sum_.end(), 0.0f);
    std::fill(out_.begin(), out_.end(), 0.0f);
    const int64_t keyEnd = visibleKeyEnd(b);
    for (int64_t k0 = 0; k0 < keyEnd; k0 += kBlockKeys) {
      const int64_t keys = std::min(kBlockKeys, g_.keys - k0);
      scoreBlock(b, k0, keys);
      softmaxBlock(b, k0, keys);
      valueBlock(b, k0, keys);
    }
    store(b, out);
  }

 private:
  // Keys past the last one any row of the block may see are skipped (causal masks).
  int64_t visibleKeyEnd(const Block& b) const {
    if (mask_.kind != AttentionMask::causal) return g_.keys;
    return std::clamp<int64_t>(b.row0 + b.rows + (g_.keys - g_.queries), 0, g_.keys);
  }

  void packQueries(const Block& b, const Rows<const T>& q) {
    std::fill(query_.begin(), query_.end(), 0u);
    for (int64_t r = 0; r < b.rows; ++r) {
      const T* row = q.at(b.batch, b.head, b.row0 + r);
      uint32_t* dst = query_.data() + (r / kMr) * kv_.steps * kMr + r % kMr;
      for (int64_t d = 0; d < kv_.steps; ++d) dst[d * kMr] = wordOf(row, d, g_.width);
    }
  }

  void scoreBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t vectors = (keys + kLanes - 1) / kLanes;
    for (int64_t v0 = 0; v0 < vectors; v0 += 4) {
      const uint32_t* kt = kv_.keysOf(b.group) + (k0 / kLanes + v0) * kv_.steps * kLanes;
      for (int64_t p = 0; p * kMr < b.rows; ++p) {
        K::score[std::min<int64_t>(4, vectors - v0)](query_.data() + p * kv_.steps * kMr, kt, kv_.steps,
                                                     scores_.data() + p * kMr * kBlockKeys + v0 * kLanes);
      }
    }
  }

  // Scale and mask the scores as the row softmax does, then one running-softmax step per row.
  void softmaxBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t padded = roundUp(keys, PackedKeysValues<T>::kPer);
    for (int64_t r = 0; r < b.rows; ++r) {
      float* s = scores_.data() + r * kBlockKeys;
      const MaskedScores m = mask_.apply(s, k0, keys, g_, scale_, b.batch, b.head, b.row0 + r);
      factor_[r] = softmaxTileRow(s, m.live, padded, m.expScale, max_[r], sum_[r], probs_.data() + r * kBlockKeys);
    }
  }

  void valueBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t steps = (keys + PackedKeysValues<T>::kPer - 1) / PackedKeysValues<T>::kPer;
    const uint32_t* vt = kv_.valuesOf(b.group) + (k0 / PackedKeysValues<T>::kPer) * kv_.valueStride;
    // Column chunks outside the row panels, so that each chunk of the value tile stays in L1.
    for (int64_t c0 = 0; c0 < kv_.valueStride; c0 += 4 * kLanes) {
      const int64_t vectors = std::min<int64_t>(4, (kv_.valueStride - c0) / kLanes);
      for (int64_t p = 0; p * kMr < b.rows; ++p) {
        K::value[vectors](probs_.data() + p * kMr * kBlockKeys, vt + c0, kv_.valueStride, steps,
                          factor_.data() + p * kMr, out_.data() + p * kMr * kv_.valueStride + c0,
                          kv_.valueStride);
      }
    }
  }

  void store(const Block& b, const Rows<T>& out) const {
    for (int64_t r = 0; r < b.rows; ++r) {
      T* dst = out.at(b.batch, b.head, b.row0 + r);
      const float* o = out_.data() + r * kv_.valueStride;
      const float inv = sum_[r] > 0.0f ? 1.0f / sum_[r] : 0.0f;
      for (int64_t c = 0; c < g_.valueWidth; ++c) K::store(o[c] * inv, dst + c);
    }
  }

  const AttentionGeometry& g_;
  const MaskView& mask_;
  float scale_;
  const PackedKeysValues<T>& kv_;
  std::vector<uint32_t> query_;
  std::vector<float> scores_;
  std::vector<typename K::Prob> probs_;
  std::vector<float> out_, max_, sum_, factor_;
};

// Query rows per task: kBlockRows, halved down to one micro tile while that would leave threads idle.
int64_t blockRows(const AttentionGeometry& g) {
  const int64_t heads = g.batch * g.kvHeads * g.ratio, threads = at::get_num_threads();
  int64_t rows = kBlockRows;
  while (rows > kMr && heads * ((g.queries + rows - 1) / rows) < 2 * threads) rows /= 2;
  return rows;
}

template <typename T>
void runBlocks(const Rows<const T>& q, const Rows<const T>& k, const Rows<const T>& v, float scale,
               const AttentionGeometry& g, const MaskView& mask, const Rows<T>& out) {
  const PackedKeysValues<T> kv = packKeysValues(k, v, g);
  const int64_t rows = blockRows(g), blocks = (g.queries + rows - 1) / rows;
  const int64_t groups = g.batch * g.kvHeads;
  const int64_t tasks = groups * g.ratio * blocks;
  // Threads take the blocks in order from one counter, so that at any time they all walk the same
  // head's keys and values and share them in the last-level cache instead of each streaming its own.
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(tasks, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    BlockRunner<T> runner(g, mask, scale, kv);
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      Block b{};
      b.group = t / (g.ratio * blocks);
      b.ratioIndex = (t / blocks) % g.ratio;
      b.batch = b.group / g.kvHeads;
      b.head = (b.group % g.kvHeads) * g.ratio + b.ratioIndex;
      b.row0 = (t % blocks) * rows;
      b.rows = std::min(rows, g.queries - b.row0);
      runner.run(b, q, out);
    }
  });
}

// t itself when its last axis is contiguous, else a contiguous copy.
at::Tensor rowsInPlace(const at::Tensor& t) { return t.stride(3) == 1 ? t : t.contiguous(); }

// The rows of a four-axis tensor of T's width (bfloat16 bits or float32).
template <typename T>
Rows<T> rowsOf(const at::Tensor& t) {
  using Bits = std::remove_const_t<T>;
  auto* data = static_cast<Bits*>(t.data_ptr());
  return {data, t.stride(0), t.stride(1), t.stride(2)};
}

std::atomic<bool> portableOnly{false};

}  // namespace

void setPortableAttention(bool portable) { portableOnly = portable; }

bool cpuHasBf16Attention() {
  return avx512::hasBf16() && !portableOnly;
}

bool cpuHasFloatAttention() {
  return avx512::supported() && !portableOnly;
}

void flashAttentionBfloat16(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            float scale, const AttentionGeometry& g, const MaskView& mask,
                            at::Tensor& out) {
  const at::Tensor qr = rowsInPlace(q), kr = rowsInPlace(k), vr = rowsInPlace(v);
  runBlocks(rowsOf<const uint16_t>(qr), rowsOf<const uint16_t>(kr), rowsOf<const uint16_t>(vr), scale, g, mask,
            rowsOf<uint16_t>(out));
}

void flashAttentionFloat(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                         const AttentionGeometry& g, const MaskView& mask, at::Tensor& out) {
  auto asFloat = [](const at::Tensor& t) { return rowsInPlace(t.to(at::kFloat)); };
  const at::Tensor qr = asFloat(q), kr = asFloat(k), vr = asFloat(v);
  at::Tensor result = out.scalar_type() == at::kFloat ? out : at::empty(out.sizes(), at::kFloat);
  runBlocks(rowsOf<const float>(qr), rowsOf<const float>(kr), rowsOf<const float>(vr), scale, g, mask,
            rowsOf<float>(result));
  if (!result.is_same(out)) out.copy_(result);
}

}  // namespace core::detail

#include "VelmoraCore/Compute/FlashAttention.hpp"

#include "VelmoraCore/Compute/Softmax.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace core::detail {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int64_t kMr = 6;          // query rows per micro tile
constexpr int64_t kLanes = 16;      // keys or value columns per vector
constexpr int64_t kBlockRows = 48;  // query rows per task
constexpr int64_t kBlockKeys = 128;  // keys per score tile
static_assert(kBlockRows % kMr == 0 && kBlockKeys % kLanes == 0);

#define BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512bf16")))

int64_t roundUp(int64_t x, int64_t to) { return (x + to - 1) / to * to; }

// Two bfloat16 values as one 32-bit word, the first in the low half: one vdpbf16ps pair.
inline uint32_t pairOf(const uint16_t* a, const uint16_t* b) {
  return uint32_t(*a) | (uint32_t(*b) << 16);
}

// The key and value heads in the kernels' layouts, per group (batch x key/value head):
// keys [key tile of 16][width pair][16 keys] and values [key pair][padded value width], one
// bfloat16 pair per 32-bit word, zero past the ends.
struct PackedKeysValues {
  int64_t pairs, keyTiles, keyPairs, valueStride;
  at::Tensor keys, values;  // 32-bit words, held as int32
  const uint32_t* keysOf(int64_t group) const { return words(keys) + group * keyTiles * pairs * kLanes; }
  const uint32_t* valuesOf(int64_t group) const { return words(values) + group * keyPairs * valueStride; }
  static uint32_t* words(const at::Tensor& t) { return reinterpret_cast<uint32_t*>(t.data_ptr<int32_t>()); }
};

PackedKeysValues packKeysValues(const at::Tensor& k, const at::Tensor& v, const AttentionGeometry& g) {
  PackedKeysValues p;
  p.pairs = (g.width + 1) / 2;
  p.keyTiles = roundUp(g.keys, kBlockKeys) / kLanes;
  p.keyPairs = roundUp(g.keys, kBlockKeys) / 2;
  p.valueStride = roundUp(g.valueWidth, kLanes);
  const int64_t groups = g.batch * g.kvHeads;
  p.keys = at::zeros({groups * p.keyTiles * p.pairs * kLanes}, at::kInt);
  p.values = at::zeros({groups * p.keyPairs * p.valueStride}, at::kInt);
  const auto* kd = reinterpret_cast<const uint16_t*>(k.data_ptr<c10::BFloat16>());
  const auto* vd = reinterpret_cast<const uint16_t*>(v.data_ptr<c10::BFloat16>());
  const uint16_t zero = 0;
  at::parallel_for(0, groups * p.keyTiles, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t group = t / p.keyTiles, tile = t % p.keyTiles;
      uint32_t* kdst = PackedKeysValues::words(p.keys) + t * p.pairs * kLanes;
      for (int64_t lane = 0; lane < kLanes; ++lane) {
        const int64_t key = tile * kLanes + lane;
        if (key >= g.keys) break;
        const uint16_t* row = kd + (group * g.keys + key) * g.width;
        for (int64_t d = 0; d < p.pairs; ++d) {
          kdst[d * kLanes + lane] = pairOf(row + 2 * d, 2 * d + 1 < g.width ? row + 2 * d + 1 : &zero);
        }
      }
      for (int64_t pair = tile * kLanes / 2; pair < (tile + 1) * kLanes / 2; ++pair) {
        const int64_t key = 2 * pair;
        if (key >= g.keys) break;
        const uint16_t* r0 = vd + (group * g.keys + key) * g.valueWidth;
        const uint16_t* r1 = key + 1 < g.keys ? r0 + g.valueWidth : nullptr;
        uint32_t* vdst = PackedKeysValues::words(p.values) + (group * p.keyPairs + pair) * p.valueStride;
        for (int64_t c = 0; c < g.valueWidth; ++c) vdst[c] = pairOf(r0 + c, r1 ? r1 + c : &zero);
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

using ScoreKernel = void (*)(const uint32_t*, const uint32_t*, int64_t, float*);
using ValueKernel = void (*)(const uint16_t*, const uint32_t*, int64_t, int64_t, const float*, float*, int64_t);
constexpr ScoreKernel kScore[5] = {nullptr, scoreTile<1>, scoreTile<2>, scoreTile<3>, scoreTile<4>};
constexpr ValueKernel kValue[5] = {nullptr, valueTile<1>, valueTile<2>, valueTile<3>, valueTile<4>};

// Per task: one block of query rows of one head, walked over the key tiles.
struct Block {
  int64_t group, ratioIndex, batch, head, row0, rows;
};

class BlockRunner {
 public:
  BlockRunner(const AttentionGeometry& g, const MaskView& mask, float scale, const PackedKeysValues& kv)
      : g_(g), mask_(mask), scale_(scale), kv_(kv),
        panels_(roundUp(kBlockRows, kMr) / kMr),
        query_(static_cast<size_t>(panels_ * kv.pairs * kMr)),
        scores_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        probs_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        out_(static_cast<size_t>(kBlockRows * kv.valueStride)),
        max_(kBlockRows), sum_(kBlockRows), factor_(kBlockRows) {}

  void run(const Block& b, const uint16_t* q, uint16_t* out) {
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

  void packQueries(const Block& b, const uint16_t* q) {
    std::fill(query_.begin(), query_.end(), 0u);
    const uint16_t zero = 0;
    for (int64_t r = 0; r < b.rows; ++r) {
      const uint16_t* row = q + (((b.group * g_.ratio + b.ratioIndex) * g_.queries) + b.row0 + r) * g_.width;
      uint32_t* dst = query_.data() + (r / kMr) * kv_.pairs * kMr + r % kMr;
      for (int64_t d = 0; d < kv_.pairs; ++d) {
        dst[d * kMr] = pairOf(row + 2 * d, 2 * d + 1 < g_.width ? row + 2 * d + 1 : &zero);
      }
    }
  }

  void scoreBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t vectors = (keys + kLanes - 1) / kLanes;
    for (int64_t v0 = 0; v0 < vectors; v0 += 4) {
      const uint32_t* kt = kv_.keysOf(b.group) + (k0 / kLanes + v0) * kv_.pairs * kLanes;
      for (int64_t p = 0; p * kMr < b.rows; ++p) {
        kScore[std::min<int64_t>(4, vectors - v0)](query_.data() + p * kv_.pairs * kMr, kt, kv_.pairs,
                                                   scores_.data() + p * kMr * kBlockKeys + v0 * kLanes);
      }
    }
  }

  // Scale and mask the scores as the row softmax does, then one running-softmax step per row.
  void softmaxBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t padded = roundUp(keys, 2);
    for (int64_t r = 0; r < b.rows; ++r) {
      float* s = scores_.data() + r * kBlockKeys;
      const int64_t query = b.row0 + r;
      float expScale = scale_;
      int64_t live = keys;
      if (mask_.kind == AttentionMask::causal) {
        live = std::clamp<int64_t>(query + (g_.keys - g_.queries) + 1 - k0, 0, keys);
      } else if (mask_.kind == AttentionMask::array) {
        applyArrayMask(s, b, query, k0, keys);
        expScale = 1.0f;
      }
      auto* p = reinterpret_cast<uint16_t*>(probs_.data() + r * kBlockKeys);
      factor_[r] = softmaxTileRow(s, live, padded, expScale, max_[r], sum_[r], p);
    }
  }

  void applyArrayMask(float* s, const Block& b, int64_t query, int64_t k0, int64_t keys) const {
    const int64_t base = b.batch * mask_.sb + b.head * mask_.sh + query * mask_.sq + k0 * mask_.sk;
    if (mask_.additive) {
      const float* add = mask_.data.data_ptr<float>() + base;
      for (int64_t j = 0; j < keys; ++j) s[j] = s[j] * scale_ + add[j * mask_.sk];
    } else {
      const bool* keep = mask_.data.data_ptr<bool>() + base;
      for (int64_t j = 0; j < keys; ++j) s[j] = keep[j * mask_.sk] ? s[j] * scale_ : kNegInf;
    }
  }

  void valueBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t keyPairs = (keys + 1) / 2;
    const uint32_t* vt = kv_.valuesOf(b.group) + (k0 / 2) * kv_.valueStride;
    const auto* probs = reinterpret_cast<const uint16_t*>(probs_.data());
    for (int64_t p = 0; p * kMr < b.rows; ++p) {
      for (int64_t c0 = 0; c0 < kv_.valueStride; c0 += 4 * kLanes) {
        const int64_t vectors = std::min<int64_t>(4, (kv_.valueStride - c0) / kLanes);
        kValue[vectors](probs + p * kMr * kBlockKeys, vt + c0, kv_.valueStride, keyPairs,
                        factor_.data() + p * kMr, out_.data() + p * kMr * kv_.valueStride + c0,
                        kv_.valueStride);
      }
    }
  }

  void store(const Block& b, uint16_t* out) const {
    for (int64_t r = 0; r < b.rows; ++r) {
      uint16_t* dst = out + (((b.group * g_.ratio + b.ratioIndex) * g_.queries) + b.row0 + r) * g_.valueWidth;
      const float* o = out_.data() + r * kv_.valueStride;
      const float inv = sum_[r] > 0.0f ? 1.0f / sum_[r] : 0.0f;
      for (int64_t c = 0; c < g_.valueWidth; ++c) dst[c] = c10::BFloat16(o[c] * inv).x;
    }
  }

  const AttentionGeometry& g_;
  const MaskView& mask_;
  float scale_;
  const PackedKeysValues& kv_;
  int64_t panels_;
  std::vector<uint32_t> query_;
  std::vector<float> scores_;
  std::vector<c10::BFloat16> probs_;
  std::vector<float> out_, max_, sum_, factor_;
};

}  // namespace

bool cpuHasBf16Attention() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512bf16");
  return has;
}

void flashAttentionBfloat16(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            float scale, const AttentionGeometry& g, const MaskView& mask,
                            at::Tensor& out) {
  const at::Tensor qc = q.contiguous(), kc = k.contiguous(), vc = v.contiguous();
  const PackedKeysValues kv = packKeysValues(kc, vc, g);
  const int64_t blocks = (g.queries + kBlockRows - 1) / kBlockRows;
  const int64_t groups = g.batch * g.kvHeads;
  const auto* qd = reinterpret_cast<const uint16_t*>(qc.data_ptr<c10::BFloat16>());
  auto* od = reinterpret_cast<uint16_t*>(out.data_ptr<c10::BFloat16>());
  at::parallel_for(0, groups * g.ratio * blocks, 1, [&](int64_t begin, int64_t end) {
    BlockRunner runner(g, mask, scale, kv);
    for (int64_t t = begin; t < end; ++t) {
      Block b{};
      b.group = t / (g.ratio * blocks);
      b.ratioIndex = (t / blocks) % g.ratio;
      b.batch = b.group / g.kvHeads;
      b.head = (b.group % g.kvHeads) * g.ratio + b.ratioIndex;
      b.row0 = (t % blocks) * kBlockRows;
      b.rows = std::min(kBlockRows, g.queries - b.row0);
      runner.run(b, qd, od);
    }
  });
}

}  // namespace core::detail

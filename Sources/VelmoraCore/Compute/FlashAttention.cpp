#include "VelmoraCore/Compute/FlashAttention.hpp"

#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/FlashTiles.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace core::detail {
namespace {

using namespace flash;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int64_t kPackBudget = int64_t{256} << 20;
std::atomic<int64_t> packBudget{kPackBudget};

int64_t roundUp(int64_t x, int64_t to) { return (x + to - 1) / to * to; }

// P is the probabilities' storage: uint16_t (bfloat16 bits) for the pair kernels, which read
// bfloat16 values two to a 32-bit word, or float for the float32 kernels, one float32 a word.
template <typename P>
constexpr bool kPairs = std::is_same_v<P, uint16_t>;

template <typename S>
uint32_t floatWord(S x) {
  const float f = toFloat(x);
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// The 32-bit word of step `i` along a row of n values, zero past the end.
template <typename P, typename S>
uint32_t wordOf(const S* row, int64_t i, int64_t n) {
  if constexpr (kPairs<P>) {
    static_assert(std::is_same_v<S, c10::BFloat16>);
    return uint32_t(row[2 * i].x) | (2 * i + 1 < n ? uint32_t(row[2 * i + 1].x) << 16 : 0u);
  } else {
    return floatWord(row[i]);
  }
}

// Step `i` of a value column c (rows `stride` apart): keys 2i and 2i + 1 as a pair, or key i.
template <typename P, typename S>
uint32_t valueWordOf(const S* v, int64_t i, int64_t c, int64_t keys, int64_t stride) {
  if constexpr (kPairs<P>) {
    const uint32_t lo = v[2 * i * stride + c].x;
    return lo | (2 * i + 1 < keys ? uint32_t(v[(2 * i + 1) * stride + c].x) << 16 : 0u);
  } else {
    return floatWord(v[i * stride + c]);
  }
}

// The rows of a [B, H, L, D] operand with a contiguous last axis, read or written in place.
template <typename T>
struct Rows {
  T* data;
  int64_t batch, head, row;  // strides in elements
  T* at(int64_t b, int64_t h, int64_t r) const { return data + b * batch + h * head + r * row; }
};

// The key and value heads of groups [first, first + count) in the kernels' layouts, in 32-bit
// words of perWord values: keys [key tile of `lanes`][width step][lanes keys] and values [key
// step][padded value width], zero past the ends.
struct PackedKeysValues {
  int64_t steps, keyTiles, keySteps, valueStride, lanes, first = 0;
  at::Tensor keys, values;  // 32-bit words, held as int32 so that the memory counts see them
  const uint32_t* keysOf(int64_t group) const { return words(keys) + (group - first) * keyTiles * steps * lanes; }
  const uint32_t* valuesOf(int64_t group) const { return words(values) + (group - first) * keySteps * valueStride; }
  static uint32_t* words(const at::Tensor& t) { return reinterpret_cast<uint32_t*>(t.data_ptr<int32_t>()); }
};

template <typename P>
PackedKeysValues packedLayout(const AttentionGeometry& g, const TileKernels<P>& kernels) {
  PackedKeysValues p;
  p.lanes = kernels.lanes;
  p.steps = (g.width + kernels.perWord - 1) / kernels.perWord;
  p.keyTiles = roundUp(g.keys, kBlockKeys) / p.lanes;
  p.keySteps = roundUp(g.keys, kBlockKeys) / kernels.perWord;
  p.valueStride = roundUp(g.valueWidth, p.lanes);
  return p;
}

int64_t packedBytes(const PackedKeysValues& p) { return 4 * (p.keyTiles * p.steps * p.lanes + p.keySteps * p.valueStride); }

// Packs groups [first, first + count) into p, whose layout is set.
template <typename P, typename S>
void packKeysValues(const Rows<const S>& k, const Rows<const S>& v, const AttentionGeometry& g, int64_t first,
                    int64_t count, int64_t perWord, PackedKeysValues& p) {
  p.first = first;
  // The last wave's words go before the next one's come.
  p.keys.reset();
  p.values.reset();
  p.keys = at::zeros({count * p.keyTiles * p.steps * p.lanes}, at::kInt);
  p.values = at::zeros({count * p.keySteps * p.valueStride}, at::kInt);
  const int64_t stepsPerTile = p.lanes / perWord;
  at::parallel_for(0, count * p.keyTiles, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t local = t / p.keyTiles, tile = t % p.keyTiles, group = first + local;
      const int64_t batch = group / g.kvHeads, head = group % g.kvHeads;
      uint32_t* kdst = PackedKeysValues::words(p.keys) + t * p.steps * p.lanes;
      for (int64_t lane = 0; lane < p.lanes; ++lane) {
        const int64_t key = tile * p.lanes + lane;
        if (key >= g.keys) break;
        const S* row = k.at(batch, head, key);
        for (int64_t d = 0; d < p.steps; ++d) kdst[d * p.lanes + lane] = wordOf<P>(row, d, g.width);
      }
      const S* vg = v.at(batch, head, 0);
      for (int64_t step = tile * stepsPerTile; step < (tile + 1) * stepsPerTile; ++step) {
        if (step * perWord >= g.keys) break;
        uint32_t* vdst = PackedKeysValues::words(p.values) + (local * p.keySteps + step) * p.valueStride;
        for (int64_t c = 0; c < g.valueWidth; ++c) vdst[c] = valueWordOf<P>(vg, step, c, g.keys, v.row);
      }
    }
  });
}

// Per task: one block of query rows of one head, walked over the key tiles.
struct Block {
  int64_t group, batch, head, row0, rows;
};

template <typename P, typename S>
class BlockRunner {
 public:
  BlockRunner(const AttentionGeometry& g, const MaskView& mask, float scale, const TileKernels<P>& kernels,
              const PackedKeysValues& kv)
      : g_(g), mask_(mask), scale_(scale), k_(kernels), kv_(kv),
        query_(static_cast<size_t>(kBlockRows / kMr * kv.steps * kMr)),
        scores_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        probs_(static_cast<size_t>(kBlockRows * kBlockKeys)),
        out_(static_cast<size_t>(kBlockRows * kv.valueStride)),
        max_(kBlockRows), sum_(kBlockRows), factor_(kBlockRows) {}

  void run(const Block& b, const Rows<const S>& q, const Rows<S>& out) {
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

  void packQueries(const Block& b, const Rows<const S>& q) {
    std::fill(query_.begin(), query_.end(), 0u);
    for (int64_t r = 0; r < b.rows; ++r) {
      const S* row = q.at(b.batch, b.head, b.row0 + r);
      uint32_t* dst = query_.data() + (r / kMr) * kv_.steps * kMr + r % kMr;
      for (int64_t d = 0; d < kv_.steps; ++d) dst[d * kMr] = wordOf<P>(row, d, g_.width);
    }
  }

  void scoreBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t lanes = kv_.lanes, vectors = (keys + lanes - 1) / lanes;
    for (int64_t v0 = 0; v0 < vectors; v0 += k_.maxVectors) {
      const uint32_t* kt = kv_.keysOf(b.group) + (k0 / lanes + v0) * kv_.steps * lanes;
      const ScoreTile score = k_.score[std::min(k_.maxVectors, vectors - v0)];
      for (int64_t p = 0; p * kMr < b.rows; ++p) {
        score(query_.data() + p * kv_.steps * kMr, kt, kv_.steps, scores_.data() + p * kMr * kBlockKeys + v0 * lanes);
      }
    }
  }

  // Scale and mask the scores as the row softmax does, then one running-softmax step per row.
  void softmaxBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t padded = roundUp(keys, k_.perWord);
    for (int64_t r = 0; r < b.rows; ++r) {
      float* s = scores_.data() + r * kBlockKeys;
      const MaskedScores m = mask_.apply(s, k0, keys, g_, scale_, b.batch, b.head, b.row0 + r);
      factor_[r] = k_.softmax(s, m.live, padded, m.expScale, max_[r], sum_[r], probs_.data() + r * kBlockKeys);
    }
  }

  void valueBlock(const Block& b, int64_t k0, int64_t keys) {
    const int64_t lanes = kv_.lanes, steps = (keys + k_.perWord - 1) / k_.perWord;
    const uint32_t* vt = kv_.valuesOf(b.group) + (k0 / k_.perWord) * kv_.valueStride;
    // Column chunks outside the row panels, so that each chunk of the value tile stays in L1.
    for (int64_t c0 = 0; c0 < kv_.valueStride; c0 += k_.maxVectors * lanes) {
      const ValueTile<P> value = k_.value[std::min(k_.maxVectors, (kv_.valueStride - c0) / lanes)];
      for (int64_t p = 0; p * kMr < b.rows; ++p) {
        value(probs_.data() + p * kMr * kBlockKeys, vt + c0, kv_.valueStride, steps, factor_.data() + p * kMr,
              out_.data() + p * kMr * kv_.valueStride + c0, kv_.valueStride);
      }
    }
  }

  void store(const Block& b, const Rows<S>& out) const {
    for (int64_t r = 0; r < b.rows; ++r) {
      S* dst = out.at(b.batch, b.head, b.row0 + r);
      const float* o = out_.data() + r * kv_.valueStride;
      const float inv = sum_[r] > 0.0f ? 1.0f / sum_[r] : 0.0f;
      for (int64_t c = 0; c < g_.valueWidth; ++c) dst[c] = fromFloat<S>(o[c] * inv);
    }
  }

  const AttentionGeometry& g_;
  const MaskView& mask_;
  float scale_;
  const TileKernels<P>& k_;
  const PackedKeysValues& kv_;
  std::vector<uint32_t> query_;
  std::vector<float> scores_;
  std::vector<P> probs_;
  std::vector<float> out_, max_, sum_, factor_;
};

// Query rows per task: kBlockRows or one of its halves down to one micro tile, the one whose tasks
// end soonest when the threads share them out (a task costs its rows and a few rows' worth of
// set-up and key reads), the larger on ties. A block's rows never change a row's result.
int64_t blockRows(const AttentionGeometry& g) {
  constexpr int64_t kTaskCost = 4;
  const int64_t heads = g.batch * g.kvHeads * g.ratio, threads = std::max(1, at::get_num_threads());
  int64_t best = kBlockRows, bestCost = std::numeric_limits<int64_t>::max();
  for (int64_t rows = kBlockRows; rows >= kMr; rows /= 2) {
    const int64_t tasks = heads * ((g.queries + rows - 1) / rows);
    const int64_t cost = (tasks + threads - 1) / threads * (rows + kTaskCost);
    if (cost < bestCost) best = rows, bestCost = cost;
  }
  return best;
}

template <typename P, typename S>
void runBlocks(const TileKernels<P>& kernels, const Rows<const S>& q, const Rows<const S>& k, const Rows<const S>& v,
               float scale, const AttentionGeometry& g, const MaskView& mask, const Rows<S>& out) {
  PackedKeysValues kv = packedLayout(g, kernels);
  const int64_t rows = blockRows(g), blocks = (g.queries + rows - 1) / rows;
  const int64_t groups = g.batch * g.kvHeads, perTask = g.ratio * blocks;
  const int64_t perWave = std::clamp<int64_t>(packBudget.load() / std::max<int64_t>(1, packedBytes(kv)), 1, groups);
  for (int64_t first = 0; first < groups; first += perWave) {
    const int64_t count = std::min(perWave, groups - first), tasks = count * perTask;
    packKeysValues<P>(k, v, g, first, count, kernels.perWord, kv);
    // Threads take the blocks in order from one counter, so that at any time they all walk the
    // same head's keys and values and share them in the last-level cache instead of each
    // streaming its own.
    std::atomic<int64_t> next{0};
    at::parallel_for(0, std::min<int64_t>(tasks, at::get_num_threads()), 1, [&](int64_t, int64_t) {
      BlockRunner<P, S> runner(g, mask, scale, kernels, kv);
      for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        Block b{};
        b.group = first + t / perTask;
        b.batch = b.group / g.kvHeads;
        b.head = (b.group % g.kvHeads) * g.ratio + (t / blocks) % g.ratio;
        b.row0 = (t % blocks) * rows;
        b.rows = std::min(rows, g.queries - b.row0);
        runner.run(b, q, out);
      }
    });
  }
}

// t itself when its last axis is contiguous, else a contiguous copy.
at::Tensor rowsInPlace(const at::Tensor& t) { return t.stride(3) == 1 ? t : t.contiguous(); }

template <typename T>
Rows<T> rowsOf(const at::Tensor& t) {
  auto* data = static_cast<std::remove_const_t<T>*>(t.data_ptr());
  return {data, t.stride(0), t.stride(1), t.stride(2)};
}

const TileKernels<float>& floatTiles() {
  return cpuClassAtLeast(CpuClass::avx512) ? floatTilesAvx512() : floatTilesAvx2();
}

// All operands of storage S, out included.
template <typename S>
void attendAs(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale, const AttentionGeometry& g,
              const MaskView& mask, at::Tensor& out) {
  const at::Tensor qr = rowsInPlace(q), kr = rowsInPlace(k), vr = rowsInPlace(v);
  const auto qs = rowsOf<const S>(qr), ks = rowsOf<const S>(kr), vs = rowsOf<const S>(vr);
  if constexpr (std::is_same_v<S, c10::BFloat16>) {
    if (flashAttentionHasBfloat16Pairs()) return runBlocks(bfloat16PairTiles(), qs, ks, vs, scale, g, mask, rowsOf<S>(out));
  }
  runBlocks(floatTiles(), qs, ks, vs, scale, g, mask, rowsOf<S>(out));
}

}  // namespace

void setFlashPackBudget(int64_t bytes) { packBudget = bytes > 0 ? bytes : kPackBudget; }

bool flashAttentionTakes() { return cpuClassAtLeast(CpuClass::avx2); }

bool flashAttentionHasBfloat16Pairs() { return cpuClassAtLeast(CpuClass::avx512Bf16); }

void flashAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                    const AttentionGeometry& g, const MaskView& mask, at::Tensor& out) {
  if (!flashAttentionTakes()) throw std::logic_error("flash attention: this CPU class has no kernel");
  const at::ScalarType t = q.scalar_type();
  if (k.scalar_type() != t || v.scalar_type() != t) {
    at::Tensor result = at::empty(out.sizes(), out.options().dtype(at::kFloat));
    attendAs<float>(q.to(at::kFloat), k.to(at::kFloat), v.to(at::kFloat), scale, g, mask, result);
    out.copy_(result);
    return;
  }
  switch (t) {
    case at::kFloat: return attendAs<float>(q, k, v, scale, g, mask, out);
    case at::kBFloat16: return attendAs<c10::BFloat16>(q, k, v, scale, g, mask, out);
    case at::kHalf: return attendAs<c10::Half>(q, k, v, scale, g, mask, out);
    default: throw std::invalid_argument(std::string("flash attention: unsupported dtype ") + c10::toString(t));
  }
}

}  // namespace core::detail

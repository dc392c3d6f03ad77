// The scaled int8 GEMM on AVX2. Codes are widened to pairs of int16 and multiplied with
// vpmaddwd, which is exact for every int8 value (the byte product vpmaddubsw saturates once -128
// meets -128), into int32 sums in 6 x 16 register tiles. The weight is read in its plain [N, K]
// form: each task widens the block of weight it multiplies into a buffer of its own, so a layer
// keeps one byte per weight and no second copy.
#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Int8GemmStore.hpp"

namespace core::int8::gemm {
namespace {

// A micro tile is kMr rows by kNr columns, its 12 accumulators in registers. A task owns
// kTaskCols columns and up to kTaskPanels panels of kMr rows and walks K in blocks of
// kStepBlock pairs: the widened weight block (128 KiB) stays in the second-level cache while
// every panel of the task passes over it, one tile (8 KiB) at a time in the first.
constexpr int64_t kMr = 6;
constexpr int64_t kNr = 16;
constexpr int64_t kTaskPanels = 32;
constexpr int64_t kTaskCols = 256;
constexpr int64_t kStepBlock = 128;

// Two codes as one 32-bit word of two int16, the first in the low half.
inline int32_t pairWord(int8_t lo, int8_t hi) {
  return static_cast<int32_t>(static_cast<uint16_t>(int16_t{lo}) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(int16_t{hi})) << 16));
}

// Activations as int16 pairs in panels of kMr rows: [panel][pair][kMr] words. Rows past M and
// the value past an odd K are 0.
at::Tensor packActivations(const Operands& op, int64_t k2) {
  const int64_t panels = (op.m + kMr - 1) / kMr;
  at::Tensor a = at::empty({panels, k2, kMr}, at::kInt);
  int32_t* base = a.data_ptr<int32_t>();
  at::parallel_for(0, panels, 4, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      for (int64_t r = 0; r < kMr; ++r) {
        int32_t* d = base + p * k2 * kMr + r;
        const int64_t m = p * kMr + r;
        if (m >= op.m) {
          for (int64_t s = 0; s < k2; ++s) d[s * kMr] = 0;
          continue;
        }
        const int8_t* src = op.xq + m * op.k;
        const int64_t whole = op.k / 2;
        for (int64_t s = 0; s < whole; ++s) d[s * kMr] = pairWord(src[2 * s], src[2 * s + 1]);
        if (whole < k2) d[whole * kMr] = pairWord(src[op.k - 1], 0);
      }
    }
  });
  return a;
}

// Eight weight rows of 16 codes each (row stride ld) into eight words of pairs per row,
// transposed: dst[s * kNr + j] is pair s of row j.
AVX2_TARGET inline void widenTransposed8(const int8_t* src, int64_t ld, int32_t* dst) {
  __m256i r[8];
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * ld)));
  }
  __m256i t[8], u[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (int j = 0; j < 8; j += 4) {
    u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
    u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
    u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
    u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  for (int s = 0; s < 4; ++s) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s * kNr), _mm256_permute2x128_si256(u[s], u[s + 4], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (s + 4) * kNr), _mm256_permute2x128_si256(u[s], u[s + 4], 0x31));
  }
}

// Tiles of kNr columns from col0 (zero past N), pairs s0 ... s0 + steps - 1, widened:
// [tile][pair][kNr] words.
AVX2_TARGET void packWeightBlock(const Operands& op, int64_t col0, int64_t tiles, int64_t s0, int64_t steps,
                                 int32_t* dst) {
  for (int64_t t = 0; t < tiles; ++t) {
    int32_t* tile = dst + t * steps * kNr;
    for (int64_t h = 0; h < kNr; h += 8) {
      const int64_t c0 = col0 + t * kNr + h;
      int64_t s = 0;
      if (c0 + 8 <= op.n) {
        for (; s + 8 <= steps && 2 * (s0 + s + 8) <= op.k; s += 8) {
          widenTransposed8(op.w + c0 * op.k + 2 * (s0 + s), op.k, tile + s * kNr + h);
        }
      }
      for (; s < steps; ++s) {
        const int64_t k = 2 * (s0 + s);
        for (int64_t j = 0; j < 8; ++j) {
          const int8_t* row = op.w + (c0 + j) * op.k;
          tile[s * kNr + h + j] = c0 + j < op.n ? pairWord(row[k], k + 1 < op.k ? row[k + 1] : int8_t{0}) : 0;
        }
      }
    }
  }
}

// acc[kMr][kNr] (row stride kTaskCols) = (first ? 0 : acc) + a panel block times a tile block.
AVX2_TARGET void micro(const int32_t* a, const int32_t* b, int64_t steps, int32_t* acc, bool first) {
  __m256i c[kMr][2];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    for (int j = 0; j < 2; ++j) {
      c[r][j] = first ? _mm256_setzero_si256()
                      : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + r * kTaskCols + j * 8));
    }
  }
  for (int64_t s = 0; s < steps; ++s) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + s * kNr));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + s * kNr + 8));
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m256i av = _mm256_set1_epi32(a[s * kMr + r]);
      c[r][0] = _mm256_add_epi32(c[r][0], _mm256_madd_epi16(av, b0));
      c[r][1] = _mm256_add_epi32(c[r][1], _mm256_madd_epi16(av, b1));
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
    for (int j = 0; j < 2; ++j) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kTaskCols + j * 8), c[r][j]);
    }
  }
}

// Keeps the compiler from fusing a product and the following sum into one FMA rounding.
AVX2_TARGET inline __m256 opaque(__m256 v) {
  asm("" : "+x"(v));
  return v;
}

// storeRow eight columns at a time, bit for bit; the last columns go through storeRow itself.
AVX2_TARGET void storeRowAvx2(const Operands& op, int64_t m, int64_t n0, int64_t count, const int32_t* acc) {
  const __m256 xs = _mm256_set1_ps(op.xs[m]);
  const int64_t whole = count / 8 * 8;
  for (int64_t j = 0; j < whole; j += 8) {
    const __m256 sum = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j)));
    const __m256 ws = _mm256_loadu_ps(op.ws + n0 + j);
    const __m256 v = op.rowFirst ? _mm256_mul_ps(_mm256_mul_ps(sum, xs), ws) : _mm256_mul_ps(sum, _mm256_mul_ps(xs, ws));
    if (op.outDtype == at::kBFloat16) {
      __m256i h = avx2::bfloat16Bits(v);
      if (op.bias) h = avx2::bfloat16Bits(_mm256_add_ps(avx2::asFloat(h), _mm256_loadu_ps(op.bias + n0 + j)));
      avx2::storeBfloat16Bits(h, static_cast<c10::BFloat16*>(op.out) + m * op.n + n0 + j);
    } else {
      const __m256 out = op.bias ? _mm256_add_ps(opaque(v), _mm256_loadu_ps(op.bias + n0 + j)) : v;
      _mm256_storeu_ps(static_cast<float*>(op.out) + m * op.n + n0 + j, out);
    }
  }
  store(op, m, n0 + whole, count - whole, acc + whole);
}

struct Task {
  int64_t col0, panel0, panels;
};

void runTask(const Operands& op, const int32_t* a, int64_t k2, const Task& task, int32_t* wbuf, int32_t* acc) {
  const int64_t cols = std::min(kTaskCols, op.n - task.col0), tiles = (cols + kNr - 1) / kNr;
  for (int64_t s0 = 0; s0 < k2; s0 += kStepBlock) {
    const int64_t steps = std::min(kStepBlock, k2 - s0);
    packWeightBlock(op, task.col0, tiles, s0, steps, wbuf);
    for (int64_t t = 0; t < tiles; ++t) {
      for (int64_t p = 0; p < task.panels; ++p) {
        micro(a + ((task.panel0 + p) * k2 + s0) * kMr, wbuf + t * steps * kNr, steps,
              acc + p * kMr * kTaskCols + t * kNr, s0 == 0);
      }
    }
  }
  const int64_t rows = std::min(task.panels * kMr, op.m - task.panel0 * kMr);
  for (int64_t r = 0; r < rows; ++r) storeRowAvx2(op, task.panel0 * kMr + r, task.col0, cols, acc + r * kTaskCols);
}

}  // namespace

void gemmAvx2(const Operands& op) {
  const int64_t k2 = (op.k + 1) / 2;
  const at::Tensor packed = packActivations(op, k2);
  const int32_t* a = packed.data_ptr<int32_t>();
  const int64_t panels = (op.m + kMr - 1) / kMr;
  const int64_t rowBlocks = (panels + kTaskPanels - 1) / kTaskPanels;
  const int64_t panelsPerTask = (panels + rowBlocks - 1) / rowBlocks;
  const int64_t colBlocks = (op.n + kTaskCols - 1) / kTaskCols;
  // Tasks run column block by column block, so neighbouring tasks read the same weight rows.
  // Each thread takes the next task when it is done with one: a thread that another process
  // holds up delays one task, not a fixed share of them.
  const int64_t tasks = colBlocks * rowBlocks;
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(at::get_num_threads(), tasks), 1, [&](int64_t, int64_t) {
    // ATen's buffers start on a cache line, so no load of a tile row straddles two.
    const at::Tensor wbuf = at::empty({kTaskCols * kStepBlock}, at::kInt);
    const at::Tensor acc = at::empty({panelsPerTask * kMr * kTaskCols}, at::kInt);
    for (int64_t i = next++; i < tasks; i = next++) {
      const int64_t cb = i / rowBlocks, rb = i % rowBlocks;
      const Task task{cb * kTaskCols, rb * panelsPerTask, std::min(panelsPerTask, panels - rb * panelsPerTask)};
      if (task.panels > 0) runTask(op, a, k2, task, wbuf.data_ptr<int32_t>(), acc.data_ptr<int32_t>());
    }
  });
}

}  // namespace core::int8::gemm

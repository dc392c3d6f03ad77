// The product walks the output in tasks of up to kTaskTiles weight tiles of 64 outputs by up to
// kTaskRows rows. Each thread dequantises the tile block of its tasks into its own buffer once
// per block it meets (one pass over the weight in all, none of its size held), and finishes every
// output through the epilogue as it stores it. The rows are read where they lie, or once rotated:
// a panel copy of them per call cost more than the tile blocks' dequantisation.
#include "VelmoraCore/Compute/DequantizedGemm.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Bf16Epilogue.hpp"
#include "VelmoraCore/Compute/HugePages.hpp"
#include "VelmoraCore/Compute/Int8Dequantize.hpp"
#include "VelmoraCore/Compute/Int8Rotation.hpp"
#include "VelmoraCore/Compute/TaskRanges.hpp"
#include "VelmoraCore/ShapeText.hpp"

#define BF16_GEMM_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")

namespace core::int8 {
namespace {

// A micro tile is kMr rows by one weight tile of kNr outputs, its 24 sums in registers. A task
// walks K in blocks of kStepBlock pairs, so that one tile's block (32 KiB) stays in L1 while every
// row panel of the task passes over it.
constexpr int64_t kMr = 6;
constexpr int64_t kNr = 64;
constexpr int64_t kTaskRows = 192;
constexpr int64_t kTaskTiles = 4;
constexpr int64_t kStepBlock = 128;
constexpr int64_t kLdc = kTaskTiles * kNr;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("dequantized gemm: " + what); }

template <typename T>
void grow(std::vector<T>& v, int64_t size) {
  if (static_cast<int64_t>(v.size()) < size) v.resize(static_cast<size_t>(size));
}

// v grown to hold `size` values from a 64-byte boundary, and that boundary: the tiles' and the
// sums' vector loads and stores then each touch one cache line.
template <typename T>
T* lineAligned(std::vector<T>& v, int64_t size) {
  grow(v, size + 64 / static_cast<int64_t>(sizeof(T)));
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t{63});
}

struct Operands {
  int64_t m, n, k;
  const c10::BFloat16* x;
  int64_t rowGroup;
  const int8_t* codes;
  const float* scale;  // per weight row, or null
  int64_t weightGroup;
  const c10::BFloat16* outScale;  // or null
  const c10::BFloat16* bias;      // or null
  c10::BFloat16* out;
};

// One row rotated as rotateRows rotates it: each group in float32 registers, normalised, rounded once.
template <int G>
AVX512_TARGET void rotateRowIn(const c10::BFloat16* x, int64_t k, c10::BFloat16* out) {
  const quant::StageSigns signs = quant::stageSigns();
  const __m512 norm = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(G)));
  constexpr int kVectors = quant::kGroupVectors<G>;
  for (int64_t i = 0; i < k; i += 16 * kVectors) {
    __m512 v[kVectors];
    quant::loadRotatedGroup<G>(x + i, norm, signs, v);
    for (int j = 0; j < kVectors; ++j) avx512::store16(out + i + 16 * j, v[j]);
  }
}

void rotateRow(const c10::BFloat16* x, int64_t k, int64_t group, c10::BFloat16* out) {
  switch (group) {
    case 4: rotateRowIn<4>(x, k, out); return;
    case 16: rotateRowIn<16>(x, k, out); return;
    case 64: rotateRowIn<64>(x, k, out); return;
    default: rotateRowIn<256>(x, k, out); return;
  }
}

// The rows the product reads, [M][K] bfloat16: x itself, or x rotated group by group in registers
// (rotateRows' bits) into a buffer that stays with the calling thread, since a fresh one costs a
// page fault per 4 KiB on every call.
const c10::BFloat16* rowsToRead(const Operands& op) {
  if (!op.rowGroup) return op.x;
  thread_local std::vector<c10::BFloat16> buffer;
  grow(buffer, op.m * op.k);
  c10::BFloat16* base = buffer.data();
  at::parallel_for(0, op.m, 16, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) rotateRow(op.x + row * op.k, op.k, op.rowGroup, base + row * op.k);
  });
  return base;
}

// 16 dequantised rows of `pairs` bfloat16 pairs (row stride `pairs`) into 16 adjacent columns of
// a tile [pair][kNr]: 16 by 16 blocks transposed in registers, each pair's 16 words one 64-byte
// store, instead of a 4-byte store per word 256 bytes apart.
AVX512_TARGET void transposeIntoTile(const uint32_t* rows, int64_t pairs, uint32_t* d) {
  for (int64_t s0 = 0; s0 < pairs; s0 += 16) {
    const int64_t count = std::min<int64_t>(16, pairs - s0);
    const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1);
    __m512i r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_epi32(mask, rows + i * pairs + s0);
    avx512::transpose16(r);
    for (int64_t j = 0; j < count; ++j) _mm512_storeu_si512(d + (s0 + j) * kNr, r[j]);
  }
}

// Weight rows n0 ... n0 + 64 * tiles - 1 dequantised into tiles [tile][pair][kNr] of bfloat16
// pairs; rows past N are zero. `rows` holds 16 dequantised rows, a and b the rotation's scratch.
void packWeightTiles(const Operands& op, int64_t n0, int64_t tiles, uint32_t* dst, c10::BFloat16* rows,
                     std::vector<float>& a, std::vector<float>& b) {
  const int64_t pairs = op.k / 2;
  for (int64_t c0 = 0; c0 < tiles * kNr; c0 += 16) {
    for (int64_t i = 0; i < 16; ++i) {
      const int64_t n = n0 + c0 + i;
      c10::BFloat16* row = rows + i * op.k;
      if (n < op.n) {
        dequantizeRow(op.codes + n * op.k, op.scale ? op.scale[n] : 1.0f, op.k, op.weightGroup, row, a, b);
      } else {
        std::memset(static_cast<void*>(row), 0, static_cast<size_t>(op.k) * sizeof(c10::BFloat16));
      }
    }
    transposeIntoTile(reinterpret_cast<const uint32_t*>(rows), pairs, dst + (c0 / kNr) * pairs * kNr + c0 % kNr);
  }
}

// acc[kMr][64] (row stride kLdc) = (first ? 0 : acc) + a row panel's block times a weight tile's.
// The panel's rows start at `a`, `lda` pairs apart; of a last panel with fewer than kMr rows the
// last row is read again and its extra sums are never stored.
BF16_GEMM_TARGET void microBf16(const uint32_t* a, int64_t lda, int64_t rows, const uint32_t* b, int64_t steps,
                                float* acc, bool first) {
  const uint32_t* ar[kMr];
  for (int64_t r = 0; r < kMr; ++r) ar[r] = a + std::min(r, rows - 1) * lda;
  __m512 c[kMr][4];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) c[r][j] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(acc + r * kLdc + j * 16);
  }
  for (int64_t s = 0; s < steps; ++s) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b + s * kNr);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(b + s * kNr + 16);
    const __m512bh b2 = (__m512bh)_mm512_loadu_si512(b + s * kNr + 32);
    const __m512bh b3 = (__m512bh)_mm512_loadu_si512(b + s * kNr + 48);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      const __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(ar[r][s]));
      c[r][0] = _mm512_dpbf16_ps(c[r][0], av, b0);
      c[r][1] = _mm512_dpbf16_ps(c[r][1], av, b1);
      c[r][2] = _mm512_dpbf16_ps(c[r][2], av, b2);
      c[r][3] = _mm512_dpbf16_ps(c[r][3], av, b3);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm512_storeu_ps(acc + r * kLdc + j * 16, c[r][j]);
  }
}

// One task: tileCount tiles from `tiles` (the first at output n0) by a range of row panels of the
// rows `a` ([M][K] bfloat16, as pairs).
void runTask(const Operands& op, const uint32_t* tiles, int64_t n0, int64_t tileCount, const uint32_t* a,
             int64_t panel0, int64_t panelCount, float* acc) {
  const int64_t pairs = op.k / 2;
  const int64_t rows = std::min(panelCount * kMr, op.m - panel0 * kMr);
  for (int64_t s0 = 0; s0 < pairs; s0 += kStepBlock) {
    const int64_t steps = std::min(kStepBlock, pairs - s0);
    for (int64_t t = 0; t < tileCount; ++t) {
      const uint32_t* b = tiles + (t * pairs + s0) * kNr;
      for (int64_t p = 0; p < panelCount; ++p) {
        microBf16(a + (panel0 + p) * kMr * pairs + s0, pairs, std::min(kMr, rows - p * kMr), b, steps,
                  acc + p * kMr * kLdc + t * kNr, s0 == 0);
      }
    }
  }
  const int64_t count = std::min(tileCount * kNr, op.n - n0);
  const c10::BFloat16* sp = op.outScale ? op.outScale + n0 : nullptr;
  const c10::BFloat16* bp = op.bias ? op.bias + n0 : nullptr;
  for (int64_t r = 0; r < rows; ++r) {
    detail::epilogueRow(acc + r * kLdc, sp, bp, count, op.out + (panel0 * kMr + r) * op.n + n0);
  }
}

void gemm(const Operands& op) {
  const auto* a = reinterpret_cast<const uint32_t*>(rowsToRead(op));
  const int64_t pairs = op.k / 2, panels = (op.m + kMr - 1) / kMr;
  const int64_t rowBlocks = (panels * kMr + kTaskRows - 1) / kTaskRows;
  const int64_t panelsPerTask = (panels + rowBlocks - 1) / rowBlocks;
  const int64_t allTiles = (op.n + kNr - 1) / kNr;
  const int64_t tileBlocks = (allTiles + kTaskTiles - 1) / kTaskTiles;
  const detail::TileBlockShares schedule{std::clamp<int64_t>(at::get_num_threads(), 1, tileBlocks * rowBlocks),
                                         tileBlocks, rowBlocks};
  detail::forTaskShares(schedule.shareEnds(), rowBlocks, [&] {
    thread_local std::vector<float> acc;
    thread_local std::vector<uint32_t> tiles;
    thread_local std::vector<c10::BFloat16> row;
    thread_local std::vector<float> scratchA, scratchB;
    float* const sums = lineAligned(acc, panelsPerTask * kMr * kLdc);
    uint32_t* const weight = lineAligned(tiles, kTaskTiles * pairs * kNr);
    c10::BFloat16* const rows = lineAligned(row, 16 * op.k);
    return [&, sums, weight, rows, packed = int64_t{-1}](int64_t task) mutable {
      const int64_t tb = schedule.tileBlock(task), rb = schedule.rowBlock(task);
      const int64_t tile0 = tb * kTaskTiles, tileCount = std::min(kTaskTiles, allTiles - tile0);
      if (packed != tb) {
        packWeightTiles(op, tile0 * kNr, tileCount, weight, rows, scratchA, scratchB);
        packed = tb;
      }
      const int64_t panel0 = rb * panelsPerTask;
      runTask(op, weight, tile0 * kNr, tileCount, a, panel0, std::min(panelsPerTask, panels - panel0), sums);
    };
  });
}

bool isGroup(int64_t g) { return g == 0 || g == 4 || g == 16 || g == 64 || g == 256; }

// v as a contiguous [n] array of `type` (named `typeName`), or undefined when it is.
at::Tensor vectorOf(const at::Tensor& v, int64_t n, at::ScalarType type, const char* typeName, const char* name) {
  if (!v.defined()) return v;
  if (v.scalar_type() != type || v.numel() != n) {
    fail(std::string(name) + " " + shapeText(v) + " must hold " + std::to_string(n) + " " + typeName + " values");
  }
  return v.reshape({n}).contiguous();
}

template <typename T>
const T* pointer(const at::Tensor& t) {
  return t.defined() ? t.data_ptr<T>() : nullptr;
}

}  // namespace

bool dequantizedGemmTakes(int64_t k, int64_t weightGroup, int64_t rowGroup) {
  return avx512::hasBf16() && k >= 16 && k % 16 == 0 && isGroup(weightGroup) && isGroup(rowGroup) &&
         (weightGroup == 0 || k % weightGroup == 0) && (rowGroup == 0 || k % rowGroup == 0);
}

at::Tensor dequantizedGemm(const at::Tensor& x, int64_t rowGroup, const at::Tensor& codes, const WeightPanels& panels,
                           const Bf16Epilogue& epilogue) {
  if (x.dim() != 2 || x.scalar_type() != at::kBFloat16 || codes.dim() != 2 || codes.scalar_type() != at::kChar) {
    fail("x " + shapeText(x) + " must be a two-axis bfloat16 array and codes " + shapeText(codes) +
         " a two-axis int8 array");
  }
  const int64_t m = x.size(0), k = x.size(1), n = codes.size(0);
  if (codes.size(1) != k || m < 1 || n < 1) fail("x " + shapeText(x) + " for codes " + shapeText(codes));
  if (!dequantizedGemmTakes(k, panels.group, rowGroup)) {
    fail("rows of " + std::to_string(k) + " with rotation groups " + std::to_string(panels.group) + " and " +
         std::to_string(rowGroup) + (avx512::hasBf16() ? "" : " on a CPU without AVX-512 BF16"));
  }
  // The kernel reads the rows as 32-bit pairs: a view that starts between two pairs is copied.
  at::Tensor xc = x.contiguous();
  if (reinterpret_cast<uintptr_t>(xc.data_ptr()) % 4 != 0) xc = at::empty_like(xc).copy_(xc);
  const at::Tensor cc = codes.contiguous();
  const at::Tensor scale = vectorOf(panels.scale, n, at::kFloat, "float32", "scale");
  const at::Tensor outScale = vectorOf(epilogue.outScale, n, at::kBFloat16, "bfloat16", "outScale");
  const at::Tensor bias = vectorOf(epilogue.bias, n, at::kBFloat16, "bfloat16", "bias");
  at::Tensor out = at::empty({m, n}, x.options());
  adviseHugePages(out);
  gemm({m, n, k, xc.data_ptr<c10::BFloat16>(), rowGroup, cc.data_ptr<int8_t>(), pointer<float>(scale), panels.group,
        pointer<c10::BFloat16>(outScale), pointer<c10::BFloat16>(bias), out.data_ptr<c10::BFloat16>()});
  return out;
}

}  // namespace core::int8

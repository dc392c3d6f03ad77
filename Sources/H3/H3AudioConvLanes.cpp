/*
 * Computes stride-1 convolutions by cutting the output into panels of 384 samples and groups of
 * channel blocks, which threads take as separate tasks. A task copies its input panel with zero
 * padding, then runs tile kernels over it, each producing up to four channels by 96 samples, or by
 * 24 with AVX2. The weights must come from pack or packTransposed, whose interleaved layout the
 * tiles read in order. Tasks write disjoint ranges of y, so they need no locking.
 */
#include "H3/H3AudioConvLanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

namespace h3::audioconvlanes {
namespace {

// Four channels by 6 vectors make 24 accumulators; with 6 input vectors and one broadcast weight
// that is 31 of the 32 AVX-512 registers, so a larger tile would spill.
constexpr int64_t kTileVectors = 6, kTile = 16 * kTileVectors;  // samples per tile
constexpr int64_t kPanel = 4 * kTile;                            // samples per task

// Where one block's tile of outputs goes.
struct TileOut {
  float* y[kBlockRows];  // null past the last channel
  const float* residual[kBlockRows];
  float bias[kBlockRows];
  int64_t count;  // samples to store, at most kTile
};

// A zero that the compiler cannot share between accumulators: GCC 12 otherwise copies tied
// accumulators around the multiply-adds.
AVX512_TARGET inline __m512 zeroAccumulator() {
  __m512 z = _mm512_setzero_ps();
  AVX512_OPAQUE(z);
  return z;
}

// xs: the panel's input rows, `width` apart, starting at the tile's first tap; wp: the block's
// packed weight. Counts come in at run time (noipa), which keeps GCC 12 from spilling.
__attribute__((noipa)) AVX512_TARGET void tile(const float* xs, int64_t width, const float* wp, int64_t in, int64_t k,
                                               int64_t dilation, const TileOut& o) {
  __m512 acc[kBlockRows][kTileVectors];
#pragma GCC unroll 4
  for (int r = 0; r < kBlockRows; ++r)
#pragma GCC unroll 6
    for (int v = 0; v < kTileVectors; ++v) acc[r][v] = zeroAccumulator();
  for (int64_t i = 0; i < in; ++i) {
    const float* xr = xs + i * width;
    const float* wr = wp + i * k * kBlockRows;
    for (int64_t j = 0; j < k; ++j) {
      const float* xj = xr + j * dilation;
      __m512 xv[kTileVectors];
#pragma GCC unroll 6
      for (int v = 0; v < kTileVectors; ++v) xv[v] = _mm512_loadu_ps(xj + 16 * v);
#pragma GCC unroll 4
      for (int r = 0; r < kBlockRows; ++r) {
        const __m512 w = _mm512_set1_ps(wr[kBlockRows * j + r]);
#pragma GCC unroll 6
        for (int v = 0; v < kTileVectors; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kBlockRows; ++r) {
    if (!o.y[r]) continue;
    const __m512 bias = _mm512_set1_ps(o.bias[r]);
#pragma GCC unroll 6
    for (int v = 0; v < kTileVectors; ++v) {
      const int64_t left = o.count - 16 * v;
      if (left <= 0) break;
      // With count 40, vectors 0 and 1 store 16 samples each, vector 2 keeps the low 8 lanes
      // (0xFF), and vector 3 ends the loop.
      const __mmask16 keep = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
      __m512 sum = _mm512_add_ps(acc[r][v], bias);
      // The masked load stays within the residual's row, as the masked store does for y. The
      // residual is added after the bias in tile2 as well, which the equal bits depend on.
      if (o.residual[r]) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(keep, o.residual[r] + 16 * v));
      _mm512_mask_storeu_ps(o.y[r] + 16 * v, keep, sum);
    }
  }
}

// The same tile on 8 AVX2 lanes: 4 channels x 24 samples in 12 accumulators, each weight broadcast
// once per 3 multiply-adds. Every output sums the same products in the same order, so the two
// tiles give the same bits.
constexpr int64_t kTileVectors2 = 3, kTile2 = 8 * kTileVectors2;
// Tiles start at multiples of the step, so a panel that is not a multiple of 24 would let the last
// tile load past the copied input. Here 384 / 24 = 16.
static_assert(kPanel % kTile2 == 0, "a panel holds whole AVX2 tiles");

AVX2_TARGET inline __m256 zeroAccumulator2() {
  __m256 z = _mm256_setzero_ps();
  __asm__("" : "+x"(z));
  return z;
}

__attribute__((noipa)) AVX2_TARGET void tile2(const float* xs, int64_t width, const float* wp, int64_t in, int64_t k,
                                              int64_t dilation, const TileOut& o) {
  // 12 accumulators, 3 inputs and 1 weight fill the 16 AVX2 registers.
  __m256 acc[kBlockRows][kTileVectors2];
#pragma GCC unroll 4
  for (int r = 0; r < kBlockRows; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < kTileVectors2; ++v) acc[r][v] = zeroAccumulator2();
  for (int64_t i = 0; i < in; ++i) {
    const float* xr = xs + i * width;
    const float* wr = wp + i * k * kBlockRows;
    for (int64_t j = 0; j < k; ++j) {
      const float* xj = xr + j * dilation;
      __m256 xv[kTileVectors2];
#pragma GCC unroll 3
      for (int v = 0; v < kTileVectors2; ++v) xv[v] = _mm256_loadu_ps(xj + 8 * v);
#pragma GCC unroll 4
      for (int r = 0; r < kBlockRows; ++r) {
        const __m256 w = _mm256_set1_ps(wr[kBlockRows * j + r]);
#pragma GCC unroll 3
        for (int v = 0; v < kTileVectors2; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
  }
  for (int r = 0; r < kBlockRows; ++r) {
    if (!o.y[r]) continue;
    alignas(32) float sums[kTile2];
    for (int v = 0; v < kTileVectors2; ++v) _mm256_store_ps(sums + 8 * v, acc[r][v]);
    for (int64_t t = 0; t < o.count; ++t) {
      float sum = sums[t] + o.bias[r];
      if (o.residual[r]) sum += o.residual[r][t];
      o.y[r][t] = sum;
    }
  }
}

// Input samples [t0 - padding, t0 - padding + width) of every channel row of x, zero outside
// the row.
void fillPanel(const Shape& s, const float* x, int64_t t0, int64_t width, float* xs) {
  const int64_t first = t0 - s.padding;
  // lo and hi bound the part of the panel that lies in the row. For length 100, padding 3, t0 = 0
  // and width 400, first is -3, so row[3, 103) receives x[0, 100). Clamping hi to at least lo
  // makes the copy empty when the panel lies wholly outside the row.
  const int64_t lo = std::clamp<int64_t>(-first, 0, width), hi = std::clamp<int64_t>(s.length - first, lo, width);
  for (int64_t i = 0; i < s.in; ++i) {
    float* row = xs + i * width;
    std::fill(row, row + lo, 0.0f);
    std::memcpy(row + lo, x + i * s.length + first + lo, static_cast<size_t>(hi - lo) * sizeof(float));
    std::fill(row + hi, row + width, 0.0f);
  }
}

}  // namespace

std::vector<float> pack(const float* weight, int64_t out, int64_t in, int64_t k) {
  // With 6 output channels there are 2 blocks; channel 5 goes to block 1, slot 1, and slots 2 and
  // 3 of that block stay zero.
  const int64_t blocks = (out + kBlockRows - 1) / kBlockRows;
  std::vector<float> packed(static_cast<size_t>(blocks * in * k * kBlockRows), 0.0f);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i)
      for (int64_t j = 0; j < k; ++j)
        packed[((o / kBlockRows * in + i) * k + j) * kBlockRows + o % kBlockRows] = weight[(o * in + i) * k + j];
  return packed;
}

std::vector<std::vector<float>> packTransposed(const float* weight, int64_t in, int64_t out, int64_t k,
                                               int64_t stride) {
  std::vector<std::vector<float>> residues;
  for (int64_t j0 = 0; j0 < stride; ++j0) {
    // For kernel 5 and stride 2, residue 0 has (5 + 1) / 2 = 3 taps, stored as 4, 2, 0, and
    // residue 1 has 2, stored as 3, 1.
    const int64_t taps = j0 < k ? (k - j0 + stride - 1) / stride : 0;
    std::vector<float> plain(static_cast<size_t>(out * in * taps));
    for (int64_t o = 0; o < out; ++o)
      for (int64_t i = 0; i < in; ++i)
        for (int64_t n = 0; n < taps; ++n)
          plain[(o * in + i) * taps + n] = weight[(i * out + o) * k + j0 + stride * (taps - 1 - n)];
    // An empty entry keeps the list indexed by residue, since lanesTransposed looks it up by j0.
    residues.push_back(taps ? pack(plain.data(), out, in, taps) : std::vector<float>());
  }
  return residues;
}

void convolve(const Shape& s, const float* x, const float* packed, const float* bias, const float* residual,
              float* y) {
  const int64_t outLength = s.outLength;
  if (outLength <= 0 || s.batch == 0 || s.out == 0) return;
  const int64_t panels = (outLength + kPanel - 1) / kPanel;
  const int64_t blocks = (s.out + kBlockRows - 1) / kBlockRows;
  // Every panel copies its input once per group of blocks: groups only as small as it takes to
  // give each thread several tasks.
  const int64_t wanted = 8 * std::max(1, at::get_num_threads());
  // With 64 blocks, one batch, 10 panels and 8 threads, wanted is 64, so groups hold 640 / 64 = 10
  // blocks and there are 7 of them.
  const int64_t groupBlocks = std::clamp<int64_t>(blocks * s.batch * panels / wanted, 1, blocks);
  const int64_t groups = (blocks + groupBlocks - 1) / groupBlocks;
  // Tiles load whole vectors even when few samples are stored, so the panel needs room for the
  // last tap of a full final tile: kernel 7 with dilation 5 takes 384 + 30 = 414 samples, rounded
  // up to 416.
  const int64_t width = (kPanel + s.dilation * (s.k - 1) + 15) / 16 * 16;
  const bool wide = core::avx512::supported();
  const int64_t step = wide ? kTile : kTile2;
  core::detail::forRowChunks(s.batch * panels * groups, 1, [&](int64_t begin, int64_t end) {
    // Kept by each thread between tasks and calls; old contents do not matter because fillPanel
    // writes every sample of the panel.
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<size_t>(s.in * width));
    for (int64_t task = begin; task < end; ++task) {
      // The group varies fastest, then the panel, then the batch. With 10 panels and 7 groups,
      // task 75 is batch 1, panel 0, group 5.
      const int64_t b = task / (panels * groups), p = task / groups % panels, g = task % groups;
      const int64_t t0 = p * kPanel, n = std::min(kPanel, outLength - t0);
      fillPanel(s, x + b * s.in * s.length, t0, width, scratch.data());
      for (int64_t blk = g * groupBlocks; blk < std::min(blocks, (g + 1) * groupBlocks); ++blk) {
        for (int64_t t = 0; t < n; t += step) {
          TileOut o{};
          o.count = std::min(step, n - t);
          for (int64_t r = 0; r < kBlockRows; ++r) {
            const int64_t ch = blk * kBlockRows + r;
            if (ch >= s.out) break;
            const int64_t at = (b * s.out + ch) * outLength + t0 + t;
            o.y[r] = y + at;
            o.residual[r] = residual ? residual + at : nullptr;
            o.bias[r] = bias ? bias[ch] : 0.0f;
          }
          (wide ? tile : tile2)(scratch.data() + t, width, packed + blk * s.in * s.k * kBlockRows, s.in, s.k, s.dilation, o);
        }
      }
    }
  });
}

}  // namespace h3::audioconvlanes

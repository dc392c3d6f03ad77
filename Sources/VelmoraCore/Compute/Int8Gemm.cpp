#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/HugePages.hpp"
#include "VelmoraCore/Compute/Int8GemmStore.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Compute/TaskRanges.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::int8 {
namespace {

using gemm::Operands;
using gemm::store;

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("int8 scaled matmul: " + what);
}

void gemmPortable(const Operands& op) {
  constexpr int64_t kCols = 32;
  const int64_t nBlocks = (op.n + kCols - 1) / kCols;
  at::parallel_for(0, op.m * nBlocks, 1, [&](int64_t begin, int64_t end) {
    int32_t acc[kCols];
    for (int64_t t = begin; t < end; ++t) {
      const int64_t m = t / nBlocks, n0 = (t % nBlocks) * kCols;
      const int64_t count = std::min(kCols, op.n - n0);
      const int8_t* x = op.xq + m * op.k;
      for (int64_t j = 0; j < count; ++j) {
        const int8_t* w = op.w + (n0 + j) * op.k;
        int32_t sum = 0;
        for (int64_t i = 0; i < op.k; ++i) sum += int32_t(x[i]) * int32_t(w[i]);
        acc[j] = sum;
      }
      store(op, m, n0, count, acc);
    }
  });
}

// Blocking of the VNNI path. A micro tile is kMr rows by one weight tile of 64 columns, all
// 24 accumulators in registers. A task owns kTaskTiles weight tiles and up to kTaskRows rows and
// walks K in blocks of kStepBlock steps, so that one weight tile's block (32 KiB) stays in L1
// while every row panel of the task passes over it.
constexpr int64_t kMr = 6;
constexpr int64_t kNr = PackedWeight::kTileRows;
constexpr int64_t kTaskRows = 192;
constexpr int64_t kTaskTiles = 4;
constexpr int64_t kStepBlock = 128;
constexpr int64_t kLdc = kTaskTiles * kNr;
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

template <typename T>
void grow(std::vector<T>& v, int64_t size) {
  if (static_cast<int64_t>(v.size()) < size) v.resize(static_cast<size_t>(size));
}

// Activations as unsigned bytes (x + 128) in panels of kMr rows: [panel][step][kMr][4]. Rows
// past M and bytes past K hold 0x80 (the code 0), which meets zero weights or is dropped. The
// buffer stays with the calling thread: a fresh one costs a page fault per 4 KiB on every call.
const uint8_t* packActivations(const Operands& op, int64_t k4) {
  thread_local std::vector<uint8_t> buffer;
  const int64_t panels = (op.m + kMr - 1) / kMr;
  grow(buffer, panels * k4 * kMr * 4);
  uint8_t* base = buffer.data();
  at::parallel_for(0, panels, 4, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      uint8_t* dst = base + p * k4 * kMr * 4;
      for (int64_t r = 0; r < kMr; ++r) {
        const int64_t m = p * kMr + r;
        uint8_t* d = dst + r * 4;
        if (m >= op.m) {
          for (int64_t s = 0; s < k4; ++s) std::memset(d + s * kMr * 4, 0x80, 4);
          continue;
        }
        const int8_t* src = op.xq + m * op.k;
        const int64_t whole = op.k / 4;
        for (int64_t s = 0; s < whole; ++s) {
          uint32_t quad;
          std::memcpy(&quad, src + 4 * s, 4);
          quad ^= 0x80808080u;
          std::memcpy(d + s * kMr * 4, &quad, 4);
        }
        if (whole < k4) {
          uint8_t tail[4] = {0x80, 0x80, 0x80, 0x80};
          for (int64_t i = whole * 4; i < op.k; ++i) tail[i - whole * 4] = static_cast<uint8_t>(src[i]) ^ 0x80u;
          std::memcpy(d + whole * kMr * 4, tail, 4);
        }
      }
    }
  });
  return base;
}

// The row quantiser's codes of x [m, k] (k a multiple of 256) straight in packActivations'
// layout, and its scales: the codes never make a row-major array of their own.
const uint8_t* quantizeIntoPanels(const c10::BFloat16* x, int64_t m, int64_t k, int64_t group, float* scales) {
  thread_local std::vector<uint8_t> buffer;
  const int64_t k4 = k / 4, panels = (m + kMr - 1) / kMr;
  grow(buffer, panels * k4 * kMr * 4);
  uint8_t* base = buffer.data();
  // Panels go out in chunks that threads claim as they come free, like the product's tasks.
  detail::forRowChunks(panels, 1, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> scratch;
    thread_local std::vector<int8_t> rows;
    grow(scratch, k);
    grow(rows, kMr * k);
    for (int64_t p = begin; p < end; ++p) {
      const int64_t count = std::min(kMr, m - p * kMr);
      for (int64_t r = 0; r < count; ++r) {
        quant::quantizeRowAvx512(x + (p * kMr + r) * k, k, group, rows.data() + r * k, scales + p * kMr + r, scratch);
      }
      uint8_t* dst = base + p * k4 * kMr * 4;
      for (int64_t r = 0; r < kMr; ++r) {
        const int8_t* src = rows.data() + r * k;
        for (int64_t s = 0; s < k4; ++s) {
          uint32_t quad = 0;
          if (r < count) std::memcpy(&quad, src + 4 * s, 4);
          quad ^= 0x80808080u;
          std::memcpy(dst + (s * kMr + r) * 4, &quad, 4);
        }
      }
    }
  });
  return base;
}

// Weight rows n0 ... n0 + 64 * tiles - 1 of the plain weight in PackedWeight's tile layout, with
// their code sums (zero rows past N and bytes past K).
AVX512_TARGET_OF("avx512f,avx512bw") void packTiles(const Operands& op, int64_t n0, int64_t tiles,
                                                            int64_t k4, int8_t* dst, int32_t* sums) {
  const int64_t whole = op.k / 4, wide = op.k / 64 * 64;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t r = 0; r < tiles * kNr; ++r) {
    int8_t* d = dst + (r / kNr) * k4 * kNr * 4 + (r % kNr) * 4;
    const int64_t n = n0 + r;
    if (n >= op.n) {
      for (int64_t s = 0; s < k4; ++s) std::memset(d + s * kNr * 4, 0, 4);
      sums[r] = 0;
      continue;
    }
    const int8_t* src = op.w + n * op.k;
    for (int64_t s = 0; s < whole; ++s) std::memcpy(d + s * kNr * 4, src + 4 * s, 4);
    if (whole < k4) {
      int8_t tail[4] = {0, 0, 0, 0};
      for (int64_t i = whole * 4; i < op.k; ++i) tail[i - whole * 4] = src[i];
      std::memcpy(d + whole * kNr * 4, tail, 4);
    }
    // Sums of the bytes + 128 by eights, less 128 for each byte.
    __m512i total = _mm512_setzero_si512();
    for (int64_t i = 0; i < wide; i += 64) {
      const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(src + i), flip);
      total = _mm512_add_epi64(total, _mm512_sad_epu8(v, _mm512_setzero_si512()));
    }
    int64_t sum = _mm512_reduce_add_epi64(total) - 128 * wide;
    for (int64_t i = wide; i < op.k; ++i) sum += src[i];
    sums[r] = static_cast<int32_t>(sum);
  }
}

// acc[kMr][64] (row stride kLdc) = (first ? 0 : acc) + a panel block times a weight tile block.
// The panel block the next call reads (`next`, as long as this one) is fetched into L1 meanwhile,
// a line every other step: it lies a whole panel away, where no hardware prefetcher looks.
AVX512_TARGET_OF("avx512f,avx512bw,avx512vnni") void microVnni(
    const uint8_t* a, const int8_t* b, int64_t steps, int32_t* acc, bool first, const uint8_t* next) {
  __m512i c[kMr][4];
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      c[r][j] = first ? _mm512_setzero_si512() : _mm512_loadu_si512(acc + r * kLdc + j * 16);
    }
  }
  for (int64_t s = 0; s < steps; ++s) {
    const __m512i b0 = _mm512_loadu_si512(b + s * 256);
    const __m512i b1 = _mm512_loadu_si512(b + s * 256 + 64);
    const __m512i b2 = _mm512_loadu_si512(b + s * 256 + 128);
    const __m512i b3 = _mm512_loadu_si512(b + s * 256 + 192);
    if ((s & 1) == 0 && s * 32 < steps * kMr * 4) _mm_prefetch(reinterpret_cast<const char*>(next + s * 32), _MM_HINT_T0);
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      int32_t quad;
      std::memcpy(&quad, a + s * kMr * 4 + r * 4, 4);
      const __m512i av = _mm512_set1_epi32(quad);
      c[r][0] = _mm512_dpbusd_epi32(c[r][0], av, b0);
      c[r][1] = _mm512_dpbusd_epi32(c[r][1], av, b1);
      c[r][2] = _mm512_dpbusd_epi32(c[r][2], av, b2);
      c[r][3] = _mm512_dpbusd_epi32(c[r][3], av, b3);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kMr; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm512_storeu_si512(acc + r * kLdc + j * 16, c[r][j]);
  }
}

// The scaled store of 16 columns, bit for bit the rounding sequence of storeRow.
AVX512_TARGET_OF("avx512f,avx512bw,avx512vl") void storeVnni(const Operands& op, int64_t m, int64_t n0,
                                                            int64_t count, const int32_t* acc,
                                                            const int32_t* sums) {
  const __m512 xs = _mm512_set1_ps(op.xs[m]);
  for (int64_t j = 0; j < count; j += 16) {
    const __mmask16 lanes = count - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - j)) - 1u);
    // The accumulators wrap modulo 2^32; the corrected sum fits in int32.
    const __m512i sum = _mm512_sub_epi32(_mm512_loadu_si512(acc + j),
                                         _mm512_slli_epi32(_mm512_loadu_si512(sums + j), 7));
    const __m512 ws = _mm512_maskz_loadu_ps(lanes, op.ws + n0 + j);
    // Rounded intrinsics: the compiler may not fuse these into an FMA.
    __m512 v = op.rowFirst ? _mm512_mul_round_ps(_mm512_mul_round_ps(_mm512_cvtepi32_ps(sum), xs, kNearest), ws, kNearest)
                           : _mm512_mul_round_ps(_mm512_cvtepi32_ps(sum), _mm512_mul_round_ps(xs, ws, kNearest), kNearest);
    if (op.outDtype == at::kBFloat16) {
      __m512i h = avx512::bfloat16Bits(v);
      if (op.bias) {
        v = _mm512_add_round_ps(_mm512_castsi512_ps(_mm512_slli_epi32(h, 16)),
                                _mm512_maskz_loadu_ps(lanes, op.bias + n0 + j), kNearest);
        h = avx512::bfloat16Bits(v);
      }
      // Narrowed in registers: the narrowing store to memory is microcoded on some cores.
      auto* dst = reinterpret_cast<__m256i*>(static_cast<uint16_t*>(op.out) + m * op.n + n0 + j);
      const __m256i half = _mm512_cvtepi32_epi16(h);
      if (lanes == 0xFFFF) {
        _mm256_storeu_si256(dst, half);
      } else {
        _mm256_mask_storeu_epi16(dst, lanes, half);
      }
    } else {
      if (op.bias) v = _mm512_add_round_ps(v, _mm512_maskz_loadu_ps(lanes, op.bias + n0 + j), kNearest);
      _mm512_mask_storeu_ps(static_cast<float*>(op.out) + m * op.n + n0 + j, lanes, v);
    }
  }
}

// One task: tileCount weight tiles from `tiles` (the first at column n0) by a range of row
// panels, K walked in blocks; sums holds the code sums from column n0.
void taskVnni(const Operands& op, int64_t k4, const int8_t* tiles, const int32_t* sums, int64_t n0,
              int64_t tileCount, const uint8_t* a, int64_t panel0, int64_t panelCount, int32_t* acc) {
  for (int64_t s0 = 0; s0 < k4; s0 += kStepBlock) {
    const int64_t steps = std::min(kStepBlock, k4 - s0);
    for (int64_t t = 0; t < tileCount; ++t) {
      const int8_t* b = tiles + (t * k4 + s0) * kNr * 4;
      for (int64_t p = 0; p < panelCount; ++p) {
        const uint8_t* ap = a + ((panel0 + p) * k4 + s0) * kMr * 4;
        // The next call reads the next panel, else the first one for the next tile or K block (a
        // prefetch past the panels does not fault).
        const uint8_t* next = p + 1 < panelCount ? ap + k4 * kMr * 4
                              : a + (panel0 * k4 + (t + 1 < tileCount ? s0 : s0 + steps)) * kMr * 4;
        microVnni(ap, b, steps, acc + p * kMr * kLdc + t * kNr, s0 == 0, next);
      }
    }
  }
  const int64_t count = std::min(tileCount * kNr, op.n - n0);
  const int64_t rows = std::min(panelCount * kMr, op.m - panel0 * kMr);
  for (int64_t r = 0; r < rows; ++r) storeVnni(op, panel0 * kMr + r, n0, count, acc + r * kLdc, sums);
}

// With a packed weight the tasks read its tiles; with the plain one (packed == null) each thread
// packs the tile block of its tasks into its own buffer, once per block it meets, which costs
// one pass over the weight and no allocation of its size.
void gemmVnni(const Operands& op, const PackedWeight* packed, const uint8_t* panelsOfA = nullptr) {
  const int64_t k4 = (op.k + 3) / 4;
  const uint8_t* a = panelsOfA ? panelsOfA : packActivations(op, k4);
  const int64_t panels = (op.m + kMr - 1) / kMr;
  const int64_t rowBlocks = (panels * kMr + kTaskRows - 1) / kTaskRows;
  const int64_t panelsPerTask = (panels + rowBlocks - 1) / rowBlocks;
  const int64_t allTiles = (op.n + kNr - 1) / kNr;
  const int64_t tileBlocks = (allTiles + kTaskTiles - 1) / kTaskTiles;
  // Tasks run column block by column block, so neighbouring tasks share their weight tiles.
  detail::forTaskRanges(tileBlocks * rowBlocks, rowBlocks, [&] {
    // Per-thread scratch, kept between calls like the activation panels.
    thread_local std::vector<int32_t> acc, ownSums;
    thread_local std::vector<int8_t> own;
    grow(acc, panelsPerTask * kMr * kLdc);
    if (!packed) {
      grow(own, kTaskTiles * k4 * kNr * 4);
      grow(ownSums, kTaskTiles * kNr);
    }
    return [&, ownBlock = int64_t{-1}](int64_t task) mutable {
      const int64_t tb = task / rowBlocks, rb = task % rowBlocks;
      const int64_t tile0 = tb * kTaskTiles, tileCount = std::min(kTaskTiles, allTiles - tile0);
      const int64_t n0 = tile0 * kNr, panel0 = rb * panelsPerTask;
      const int8_t* tiles;
      const int32_t* sums;
      if (packed) {
        tiles = packed->tile(tile0);
        sums = packed->rowSums() + n0;
      } else {
        if (ownBlock != tb) {
          packTiles(op, n0, tileCount, k4, own.data(), ownSums.data());
          ownBlock = tb;
        }
        tiles = own.data();
        sums = ownSums.data();
      }
      taskVnni(op, k4, tiles, sums, n0, tileCount, a, panel0, std::min(panelsPerTask, panels - panel0), acc.data());
    };
  });
}

at::Tensor vectorOf(const at::Tensor& t, int64_t count, const char* name) {
  if (t.scalar_type() != at::kFloat || t.numel() != count) {
    fail(std::string(name) + " must be float32 with " + std::to_string(count) + " values");
  }
  return t.contiguous();
}

// Checks the operands against N and K and runs `run` on them with the output allocated. The
// codes are xq [m, xk] (null when the caller makes them).
template <typename Run>
at::Tensor withOperands(int64_t m, int64_t xk, const int8_t* xq, int64_t n, int64_t k, const int8_t* w,
                        const at::Tensor& xs, const at::Tensor& ws,
                        const std::optional<at::Tensor>& bias, at::ScalarType outDtype, Scaling scaling,
                        const Run& run) {
  if (xk != k) {
    fail("K differs: " + std::to_string(xk) + " and " + std::to_string(k));
  }
  if (m < 1 || n < 1 || k < 1 || k >= 131072 || m * n > 2147483647) {
    fail("shape M=" + std::to_string(m) + " N=" + std::to_string(n) + " K=" + std::to_string(k) +
         " out of range");
  }
  if (outDtype != at::kFloat && outDtype != at::kBFloat16) {
    fail("output dtype must be float32 or bfloat16");
  }
  const at::Tensor xsc = vectorOf(xs, m, "xs"), wsc = vectorOf(ws, n, "ws");
  at::Tensor b;
  if (bias) {
    if (bias->numel() != n) fail("bias must have " + std::to_string(n) + " values");
    b = bias->reshape({n}).to(outDtype).to(at::kFloat).contiguous();
  }
  at::Tensor out = at::empty({m, n}, at::TensorOptions().dtype(outDtype));
  adviseHugePages(out);
  const Operands op{m, n, k, xq, w, xsc.data_ptr<float>(),
                    wsc.data_ptr<float>(), b.defined() ? b.data_ptr<float>() : nullptr, outDtype,
                    out.data_ptr(), scaling == Scaling::rowFirst};
  run(op);
  return out;
}

template <typename Run>
at::Tensor withOperands(const at::Tensor& xq, int64_t n, int64_t k, const int8_t* w, const at::Tensor& xs,
                        const at::Tensor& ws, const std::optional<at::Tensor>& bias, at::ScalarType outDtype,
                        Scaling scaling, const Run& run) {
  const at::Tensor x = xq.contiguous();
  return withOperands(x.size(0), x.size(1), x.data_ptr<int8_t>(), n, k, w, xs, ws, bias, outDtype, scaling, run);
}

}  // namespace

bool cpuHasVnni() {
  return avx512::hasVnni() && avx512::hasVl();
}

bool cpuHasAvx2() {
  return avx2::supported();
}

Path fastestPath() { return cpuHasVnni() ? Path::vnni : cpuHasAvx2() ? Path::avx2 : Path::portable; }

at::Tensor scaledGemm(const at::Tensor& xq, const at::Tensor& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype, Path path, Scaling scaling) {
  if (xq.dim() != 2 || w.dim() != 2 || xq.scalar_type() != at::kChar ||
      w.scalar_type() != at::kChar) {
    fail("xq and w must be two-axis int8 arrays");
  }
  if (path == Path::vnni && !cpuHasVnni()) fail("this CPU lacks AVX-512 VNNI");
  if (path == Path::avx2 && !cpuHasAvx2()) fail("this CPU lacks AVX2");
  const at::Tensor wc = w.contiguous();
  return withOperands(xq, w.size(0), w.size(1), wc.data_ptr<int8_t>(), xs, ws, bias, outDtype, scaling,
                      [&](const Operands& op) {
                        switch (path) {
                          case Path::vnni: return gemmVnni(op, nullptr);
                          case Path::avx2: return gemm::gemmAvx2(op);
                          case Path::portable: return gemmPortable(op);
                        }
                      });
}

at::Tensor scaledGemm(const at::Tensor& xq, const PackedWeight& w, const at::Tensor& xs,
                      const at::Tensor& ws, const std::optional<at::Tensor>& bias,
                      at::ScalarType outDtype) {
  if (xq.dim() != 2 || xq.scalar_type() != at::kChar || !w.defined()) {
    fail("xq must be a two-axis int8 array and w a packed weight");
  }
  if (!cpuHasVnni()) fail("this CPU lacks AVX-512 VNNI");
  return withOperands(xq, w.rows(), w.cols(), nullptr, xs, ws, bias, outDtype, Scaling::combined,
                      [&](const Operands& op) { gemmVnni(op, &w); });
}

at::Tensor quantizedGemm(const at::Tensor& x, int64_t group, const at::Tensor& w, const at::Tensor& ws,
                         const std::optional<at::Tensor>& bias, at::ScalarType outDtype, Scaling scaling) {
  if (x.dim() != 2 || x.scalar_type() != at::kBFloat16 || w.dim() != 2 || w.scalar_type() != at::kChar) {
    fail("x must be a two-axis bfloat16 array and w a two-axis int8 array");
  }
  const int64_t m = x.size(0), k = x.size(1);
  if (k % 256 != 0 || k < 256 || k > 16384) {
    fail("row length " + std::to_string(k) + " (a multiple of 256 from 256 to 16384)");
  }
  if (group != 0 && group != 4 && group != 16 && group != 64 && group != 256) {
    fail("rotation group " + std::to_string(group) + " (0, 4, 16, 64 or 256)");
  }
  if (!cpuHasVnni() && !cpuHasAvx2()) fail("this CPU lacks AVX-512 VNNI and AVX2");
  if (m < 1) fail("shape M=0 out of range");
  const at::Tensor src = x.contiguous(), wc = w.contiguous();
  const at::Tensor xs = at::empty({m}, at::kFloat);
  if (cpuHasVnni()) {
    const uint8_t* panels = quantizeIntoPanels(src.data_ptr<c10::BFloat16>(), m, k, group, xs.data_ptr<float>());
    return withOperands(m, k, nullptr, wc.size(0), wc.size(1), wc.data_ptr<int8_t>(), xs, ws, bias, outDtype,
                        scaling, [&](const Operands& op) { gemmVnni(op, nullptr, panels); });
  }
  // AVX2: the codes as a row-major array, which the GEMM widens into its own panels.
  at::Tensor codes = at::empty({m, k}, at::kChar);
  const c10::BFloat16* in = src.data_ptr<c10::BFloat16>();
  int8_t* out = codes.data_ptr<int8_t>();
  float* scales = xs.data_ptr<float>();
  at::parallel_for(0, m, 8, [&](int64_t begin, int64_t end) {
    std::vector<float> a(k), b(k);
    for (int64_t r = begin; r < end; ++r) quant::quantizeRowAvx2(in + r * k, k, group, out + r * k, scales + r, a, b);
  });
  return withOperands(m, k, out, wc.size(0), wc.size(1), wc.data_ptr<int8_t>(), xs, ws, bias, outDtype, scaling,
                      [](const Operands& op) { gemm::gemmAvx2(op); });
}

}  // namespace core::int8

// The product walks the output in tasks of one tile block of the weight (64 outputs on AVX2, 128
// on AVX-512) by up to kTaskRows rows, shared out as the bfloat16 product's tasks are
// (detail::TileBlockShares): each tile block is decoded by the thread that owns it, once, into a
// buffer that thread keeps. Float32 rows are read where they lie; 16-bit rows are widened a task's
// step block at a time, so that no float32 copy of the rows is made either.
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Bf16Epilogue.hpp"
#include "VelmoraCore/Compute/FloatPanelLanes.hpp"
#include "VelmoraCore/Compute/HugePages.hpp"
#include "VelmoraCore/Compute/TaskRanges.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core {

bool floatPanelsServe() { return avx2::supported() && !atenBfloat16Native(); }

namespace {

bool isFloat(at::ScalarType t) { return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf; }

}  // namespace

bool floatPanelsTake(const at::Tensor& x, int64_t k, at::ScalarType type) {
  return floatPanelsServe() && isFloat(type) && isFloat(x.scalar_type()) && x.dim() > 0 && k > 0 &&
         x.size(-1) == k && x.numel() > 0;
}

namespace detail {
namespace {

using panels::kPanelRows;
using panels::PanelLanes;

// Rows per task: a task's rows of one step block (192 KiB on AVX2) stay in the second-level cache
// while each tile of the block passes over them.
constexpr int64_t kTaskRows = 32 * kPanelRows;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("float32 panel product: " + what); }

template <typename T>
T* grown(std::vector<T>& v, int64_t size) {
  if (static_cast<int64_t>(v.size()) < size) v.resize(static_cast<size_t>(size));
  return v.data();
}

// v grown to hold `size` values from a 64-byte boundary, and that boundary.
float* lineAligned(std::vector<float>& v, int64_t size) {
  float* base = grown(v, size + 16);
  return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(base) + 63) & ~uintptr_t{63});
}

struct Operands {
  int64_t m, n, k;
  const void* a;  // [m][k] of aType
  at::ScalarType aType;
  const WeightRows* weight;
  const PanelLanes* lanes;
  at::ScalarType outType;
  const float* bias;  // the rounded finish's, widened; or null
  bool chain;
  const c10::BFloat16* outScale;  // the chain's, or null
  const c10::BFloat16* chainBias;
  void* out;
};

// Weight rows n0 ... n0 + nr * tiles - 1 decoded into tiles [tile][k][nr]; rows past N are zero.
// `rows` holds `lanes` decoded rows at a time.
void packTiles(const Operands& op, int64_t n0, int64_t tiles, float* dst, float* rows, std::vector<float>& a,
               std::vector<float>& b) {
  const PanelLanes& l = *op.lanes;
  for (int64_t c0 = 0; c0 < tiles * l.nr; c0 += l.lanes) {
    for (int64_t i = 0; i < l.lanes; ++i) {
      const int64_t n = n0 + c0 + i;
      float* row = rows + i * op.k;
      if (n < op.n) {
        op.weight->decode(n, row, a, b);
      } else {
        std::memset(row, 0, static_cast<size_t>(op.k) * sizeof(float));
      }
    }
    l.transposeIntoTile(rows, op.k, op.k, dst + (c0 / l.nr) * op.k * l.nr + c0 % l.nr);
  }
}

// sums (+ bias) rounded once to T, eight at a time.
template <typename T>
AVX2_F16C_TARGET void storeRounded(const float* sums, const float* bias, int64_t count, T* out) {
  int64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 v = _mm256_loadu_ps(sums + j);
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
    if constexpr (std::is_same_v<T, c10::Half>) {
      if (!avx2::hasF16c()) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
      avx2::storeBfloat16Bits(avx2::bfloat16Bits(v), out + j);  // as the scalar tail rounds, NaN included
    } else {
      _mm256_storeu_ps(out + j, v);
    }
  }
  for (; j < count; ++j) out[j] = static_cast<T>(bias ? sums[j] + bias[j] : sums[j]);
}

// Row `row`'s sums of outputs n0 ... n0 + count - 1 through the finish.
void finishRow(const Operands& op, int64_t row, int64_t n0, int64_t count, const float* sums) {
  const int64_t at = row * op.n + n0;
  if (op.chain) {
    epilogueRow(sums, op.outScale ? op.outScale + n0 : nullptr, op.chainBias ? op.chainBias + n0 : nullptr, count,
                static_cast<c10::BFloat16*>(op.out) + at);
    return;
  }
  const float* bias = op.bias ? op.bias + n0 : nullptr;
  switch (op.outType) {
    case at::kBFloat16: storeRounded(sums, bias, count, static_cast<c10::BFloat16*>(op.out) + at); return;
    case at::kHalf: storeRounded(sums, bias, count, static_cast<c10::Half*>(op.out) + at); return;
    default: storeRounded(sums, bias, count, static_cast<float*>(op.out) + at); return;
  }
}

// One task: tileCount tiles from `tiles` (the first at output n0) by panels panel0 ...
// panel0 + panelCount - 1 of the rows; acc holds the sums, kPanelRows rows of ldc per panel.
// Rows row0 ... row0 + rows - 1, values s0 ... s0 + steps - 1, as float32: where they lie (row
// stride k) for float32 rows, else widened into `block` (row stride steps). Returns the first
// row's start and sets the stride.
const float* stepBlockRows(const Operands& op, int64_t row0, int64_t rows, int64_t s0, int64_t steps, float* block,
                           int64_t& stride) {
  if (op.aType == at::kFloat) {
    stride = op.k;
    return static_cast<const float*>(op.a) + row0 * op.k + s0;
  }
  stride = steps;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t at = (row0 + r) * op.k + s0;
    if (op.aType == at::kBFloat16) {
      avx2::widen(static_cast<const c10::BFloat16*>(op.a) + at, steps, block + r * steps);
    } else {
      avx2::widen(static_cast<const c10::Half*>(op.a) + at, steps, block + r * steps);
    }
  }
  return block;
}

void runTask(const Operands& op, const float* tiles, int64_t n0, int64_t tileCount, int64_t panel0,
             int64_t panelCount, float* acc, int64_t ldc, float* block) {
  const PanelLanes& l = *op.lanes;
  const int64_t row0 = panel0 * kPanelRows, rows = std::min(panelCount * kPanelRows, op.m - row0);
  for (int64_t s0 = 0; s0 < op.k; s0 += l.stepBlock) {
    const int64_t steps = std::min(l.stepBlock, op.k - s0);
    int64_t stride = 0;
    const float* a = stepBlockRows(op, row0, rows, s0, steps, block, stride);
    for (int64_t t = 0; t < tileCount; ++t) {
      const float* b = tiles + (t * op.k + s0) * l.nr;
      for (int64_t p = 0; p < panelCount; ++p) {
        // A last panel of fewer rows reads its last row again; those sums are never stored.
        const float* rowStarts[kPanelRows];
        for (int64_t r = 0; r < kPanelRows; ++r) rowStarts[r] = a + std::min(p * kPanelRows + r, rows - 1) * stride;
        l.micro(rowStarts, b, steps, acc + p * kPanelRows * ldc + t * l.nr, ldc, s0 == 0);
      }
    }
  }
  const int64_t count = std::min(tileCount * l.nr, op.n - n0);
  for (int64_t r = 0; r < rows; ++r) finishRow(op, row0 + r, n0, count, acc + r * ldc);
}

void gemm(const Operands& op) {
  const PanelLanes& l = *op.lanes;
  const int64_t panels = (op.m + kPanelRows - 1) / kPanelRows;
  const int64_t rowBlocks = (panels * kPanelRows + kTaskRows - 1) / kTaskRows;
  const int64_t panelsPerTask = (panels + rowBlocks - 1) / rowBlocks;
  const int64_t allTiles = (op.n + l.nr - 1) / l.nr;
  const int64_t tileBlocks = (allTiles + l.tilesPerBlock - 1) / l.tilesPerBlock;
  const int64_t ldc = l.tilesPerBlock * l.nr;
  const TileBlockShares shares{std::clamp<int64_t>(at::get_num_threads(), 1, tileBlocks * rowBlocks), tileBlocks,
                               rowBlocks};
  forTaskShares(shares.shareEnds(), rowBlocks, [&] {
    thread_local std::vector<float> acc, tiles, rows, widened, scratchA, scratchB;
    float* const sums = lineAligned(acc, panelsPerTask * kPanelRows * ldc);
    float* const weight = lineAligned(tiles, l.tilesPerBlock * op.k * l.nr);
    float* const decoded = lineAligned(rows, l.lanes * op.k);
    float* const block =
        op.aType == at::kFloat ? nullptr : lineAligned(widened, panelsPerTask * kPanelRows * l.stepBlock);
    return [&, sums, weight, decoded, block, packed = int64_t{-1}](int64_t task) mutable {
      const int64_t tb = shares.tileBlock(task), rb = shares.rowBlock(task);
      const int64_t tile0 = tb * l.tilesPerBlock, tileCount = std::min(l.tilesPerBlock, allTiles - tile0);
      if (packed != tb) {
        packTiles(op, tile0 * l.nr, tileCount, weight, decoded, scratchA, scratchB);
        packed = tb;
      }
      const int64_t panel0 = rb * panelsPerTask;
      runTask(op, weight, tile0 * l.nr, tileCount, panel0, std::min(panelsPerTask, panels - panel0), sums, ldc,
              block);
    };
  });
}

// v as a contiguous [n] array of `type`, or undefined when it is.
at::Tensor vectorOf(const at::Tensor& v, int64_t n, at::ScalarType type, const char* name) {
  if (!v.defined()) return v;
  if (v.numel() != n || !isFloat(v.scalar_type())) {
    fail(std::string(name) + " " + shapeText(v) + " for " + std::to_string(n) + " outputs");
  }
  return v.reshape({n}).to(type).contiguous();
}

}  // namespace

at::Tensor floatPanelGemm(const at::Tensor& x, const WeightRows& weight, const PanelFinish& finish) {
  if (!avx2::supported()) fail("this CPU lacks AVX2 and FMA");
  if (x.dim() != 2 || !isFloat(x.scalar_type())) fail("x " + shapeText(x) + " must be a two-axis float array");
  const int64_t m = x.size(0), k = x.size(1), n = weight.rows();
  if (weight.cols() != k || m < 1 || n < 1 || k < 1) {
    fail("x " + shapeText(x) + " for a weight of " + std::to_string(n) + " x " + std::to_string(weight.cols()));
  }
  if (!isFloat(finish.dtype) || (finish.bf16Chain && finish.dtype != at::kBFloat16)) {
    fail("output dtype " + std::string(c10::toString(finish.dtype)));
  }
  const at::Tensor xc = x.contiguous();
  const at::Tensor bias = vectorOf(finish.bias, n, finish.bf16Chain ? at::kBFloat16 : at::kFloat, "bias");
  const at::Tensor outScale = vectorOf(finish.outScale, n, at::kBFloat16, "outScale");
  at::Tensor out = at::empty({m, n}, x.options().dtype(finish.dtype));
  adviseHugePages(out);
  const bool chain = finish.bf16Chain;
  gemm({m, n, k, xc.data_ptr(), xc.scalar_type(), &weight,
        avx512::supported() ? &panels::avx512Lanes() : &panels::avx2Lanes(),
        finish.dtype, bias.defined() && !chain ? bias.data_ptr<float>() : nullptr, chain,
        outScale.defined() ? outScale.data_ptr<c10::BFloat16>() : nullptr,
        bias.defined() && chain ? bias.data_ptr<c10::BFloat16>() : nullptr, out.data_ptr()});
  return out;
}

at::Tensor floatPanelProduct(const at::Tensor& x, const WeightRows& weight, const PanelFinish& finish) {
  auto shape = x.sizes().vec();
  if (shape.empty()) fail("x has no axes");
  shape.back() = weight.rows();
  return floatPanelGemm(x.reshape({-1, x.size(-1)}), weight, finish).view(shape);
}

}  // namespace detail
}  // namespace core

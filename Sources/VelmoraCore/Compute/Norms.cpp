/*
 * Normalises a tensor along its last axis, by root mean square or by mean and variance, in float32
 * arithmetic for float32, bfloat16 and float16 storage. The public functions flatten their
 * parameters to float vectors, byDtype picks the element type, and the row loops share the rows
 * among threads. Each row then takes the widest instruction set it has a form for. The forms keep
 * the same partial sums and add them in the same order, so a change to the order or rounding in
 * one must be made in its counterparts too.
 */
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/NormRows.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

// An undefined parameter passes through and later becomes a null pointer, meaning none. Any shape
// with d values in total is accepted and flattened, so [1, d] works like [d].
at::Tensor floatVector(const at::Tensor& t, int64_t d, const char* what) {
  if (!t.defined()) return t;
  if (t.numel() != d) {
    throw std::invalid_argument(std::string(what) + ": parameter has " + std::to_string(t.numel()) +
                                " values for a last axis of " + std::to_string(d));
  }
  return contiguousAs(t.dim() == 1 ? t : t.reshape({d}), at::kFloat);
}

// Sixteen partial sums so that the reduction vectorises without reassociation flags.
template <typename T, typename F>
float sumOf(const T* x, int64_t d, F&& term) {
  // Value i goes to partial sum i % 16 while whole blocks last. With d = 35, two blocks cover 32
  // values and the last 3 are added one by one after the partial sums are joined; sumOfAvx2
  // repeats this order.
  float acc[16] = {};
  int64_t i = 0;
  for (; i + 16 <= d; i += 16) {
    for (int j = 0; j < 16; ++j) acc[j] += term(toFloat(x[i + j]));
  }
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) sum += acc[j];
  for (; i < d; ++i) sum += term(toFloat(x[i]));
  return sum;
}

// Passing an explicit rounding mode selects the intrinsics that the compiler does not contract
// into a fused multiply-add, which would round once where the portable code rounds twice.
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

using avx512::load16;
using avx512::store16;

// The sum of squares of a row in 64 partial sums (lane j of block b adds to sum b % 4 of lane
// j % 16), combined pairwise per lane and then lane by lane, the rest added in order: four
// independent chains, and the same bits in both forms below.
template <typename T>
float sumOfSquares(const T* x, int64_t d) {
  float acc[64] = {};
  const int64_t whole = d / 64 * 64;
  for (int64_t i = 0; i < whole; i += 64) {
    for (int j = 0; j < 64; ++j) acc[j] += toFloat(x[i + j]) * toFloat(x[i + j]);
  }
  float sum = 0.0f;
  // Floating-point addition is not associative, so this grouping is part of the result: both
  // vector forms add blocks 0 and 1, then 2 and 3, then the two pairs.
  for (int j = 0; j < 16; ++j) sum += (acc[j] + acc[16 + j]) + (acc[32 + j] + acc[48 + j]);
  for (int64_t i = whole; i < d; ++i) sum += toFloat(x[i]) * toFloat(x[i]);
  return sum;
}

// sumOfSquares on 16 lanes with rounded operations, so that nothing is fused into an FMA.
template <typename T>
AVX512_TARGET float sumOfSquaresAvx512(const T* x, int64_t d) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  const int64_t whole = d / 64 * 64;
  for (int64_t i = 0; i < whole; i += 64) {
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
      const __m512 v = load16(x + i + 16 * b);
      acc[b] = _mm512_add_round_ps(acc[b], _mm512_mul_round_ps(v, v, kNearest), kNearest);
    }
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_round_ps(_mm512_add_round_ps(acc[0], acc[1], kNearest),
                                             _mm512_add_round_ps(acc[2], acc[3], kNearest), kNearest));
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) sum += lanes[j];
  for (int64_t i = whole; i < d; ++i) {
    // The tail uses scalar intrinsics with explicit rounding for the same reason as the blocks: a
    // plain sum += v * v could be fused in a function built for AVX-512.
    const __m128 v = _mm_set_ss(toFloat(x[i]));
    sum = _mm_cvtss_f32(_mm_add_round_ss(_mm_set_ss(sum), _mm_mul_round_ss(v, v, kNearest), kNearest));
  }
  return sum;
}

// One row of rmsRows on 16 lanes, bit for bit the portable row.
template <typename T>
AVX512_TARGET void rmsRowAvx512(const T* x, T* y, const float* w, int64_t d, float eps) {
  // For the row {3, 4} with eps 0 the squares sum to 25, the mean is 12.5 and inv is about 0.2828,
  // giving about 0.849 and 1.131. With a positive eps a row of zeros stays zero instead of
  // dividing by zero. The sum is complete before the first write, so y may be x itself.
  const float inv = 1.0f / std::sqrt(sumOfSquaresAvx512(x, d) / static_cast<float>(d) + eps);
  const __m512 vinv = _mm512_set1_ps(inv);
  const int64_t whole = d / 16 * 16;
  for (int64_t i = 0; i < whole; i += 16) {
    __m512 v = _mm512_mul_ps(load16(x + i), vinv);
    // Multiplying by inv first and by the weight second matches the tail and the portable row;
    // folding inv into the weight would round differently.
    if (w) v = _mm512_mul_ps(v, _mm512_loadu_ps(w + i));
    store16(y + i, v);
  }
  for (int64_t i = whole; i < d; ++i) {
    y[i] = fromFloat<T>(w ? toFloat(x[i]) * inv * w[i] : toFloat(x[i]) * inv);
  }
}

// ---- the same rows on 8 AVX2 lanes (float16 through F16C), every product that an add follows
// standing apart, so that they keep the portable rows' bits.

#define NORM_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))

NORM_AVX2_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
NORM_AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) { return avx2::load8(p); }
// The load8 and store8 overloads let one template serve all three storage types. Widening float16
// to float32 is exact; rounding happens only when storing. These conversions are what require f16c
// in the target.
NORM_AVX2_TARGET inline __m256 load8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
NORM_AVX2_TARGET inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
NORM_AVX2_TARGET inline void store8(c10::BFloat16* p, __m256 v) { avx2::storeBits8(avx2::bfloat16Bits(v), p); }
NORM_AVX2_TARGET inline void store8(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// sumOfSquares on 8 registers: register k holds partial sums 8k ... 8k + 7.
template <typename T>
NORM_AVX2_TARGET float sumOfSquaresAvx2(const T* x, int64_t d) {
  __m256 acc[8];
  for (auto& a : acc) a = _mm256_setzero_ps();
  const int64_t whole = d / 64 * 64;
  for (int64_t i = 0; i < whole; i += 64) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const __m256 v = load8(x + i + 8 * k);
      // mulApart keeps the square a separately rounded product, because this target includes FMA
      // and the compiler could otherwise merge it with the add.
      acc[k] = _mm256_add_ps(acc[k], avx2::mulApart(v, v));
    }
  }
  alignas(32) float lanes[16];
  // Even registers hold lanes 0 to 7 of the four blocks and odd registers lanes 8 to 15, so these
  // two stores rebuild the sixteen per-lane sums of the portable form with the same pairing.
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[4], acc[6])));
  _mm256_store_ps(lanes + 8, _mm256_add_ps(_mm256_add_ps(acc[1], acc[3]), _mm256_add_ps(acc[5], acc[7])));
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) sum += lanes[j];
  for (int64_t i = whole; i < d; ++i) {
    float v = toFloat(x[i]) * toFloat(x[i]);
    // The empty assembly statement makes v opaque to the compiler, so the product is rounded
    // before it is added. It emits no instruction, but removing it would allow a fused
    // multiply-add and change the last bits.
    __asm__("" : "+x"(v));
    sum += v;
  }
  return sum;
}

template <typename T>
NORM_AVX2_TARGET void rmsRowAvx2(const T* x, T* y, const float* w, int64_t d, float eps) {
  // Only this sum needs guarding against fusion. The loops below multiply without adding, so plain
  // products already keep the portable bits.
  const float inv = 1.0f / std::sqrt(sumOfSquaresAvx2(x, d) / static_cast<float>(d) + eps);
  const __m256 vinv = _mm256_set1_ps(inv);
  const int64_t whole = d / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    __m256 v = _mm256_mul_ps(load8(x + i), vinv);
    if (w) v = _mm256_mul_ps(v, _mm256_loadu_ps(w + i));
    store8(y + i, v);
  }
  for (int64_t i = whole; i < d; ++i) {
    y[i] = fromFloat<T>(w ? toFloat(x[i]) * inv * w[i] : toFloat(x[i]) * inv);
  }
}

// sumOf's 16 partial sums in two registers: of the values, or of their squared deviations from
// `mean` where `deviations` is set.
template <typename T>
NORM_AVX2_TARGET float sumOfAvx2(const T* xr, int64_t d, float mean, bool deviations) {
  // The mean is read only when deviations is set, so the first pass can hand in 0. The register lo
  // carries partial sums 0 to 7 and hi 8 to 15, which are then added in lane order.
  const int64_t whole = d / 16 * 16;
  const __m256 vm = _mm256_set1_ps(mean);
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (int64_t i = 0; i < whole; i += 16) {
    __m256 a = load8(xr + i), b = load8(xr + i + 8);
    if (deviations) {
      a = _mm256_sub_ps(a, vm);
      b = _mm256_sub_ps(b, vm);
      a = avx2::mulApart(a, a);
      b = avx2::mulApart(b, b);
    }
    lo = _mm256_add_ps(lo, a);
    hi = _mm256_add_ps(hi, b);
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, lo);
  _mm256_store_ps(lanes + 8, hi);
  float s = 0.0f;
  for (int j = 0; j < 16; ++j) s += lanes[j];
  for (int64_t i = whole; i < d; ++i) {
    float v = toFloat(xr[i]);
    if (deviations) {
      v = (v - mean) * (v - mean);
      __asm__("" : "+x"(v));
    }
    s += v;
  }
  return s;
}

template <typename T, typename U>
NORM_AVX2_TARGET void layerRowAvx2(const T* xr, U* yr, const float* w, const float* b, int64_t d, float eps) {
  // Three passes over the row: the mean, the squared deviations from it, then the output. The
  // variance divides by d, not d - 1: for {1, 3} with eps 0 the mean is 2, the variance 1 and the
  // output {-1, 1}.
  const float mean = sumOfAvx2(xr, d, 0.0f, false) / static_cast<float>(d);
  const float var = sumOfAvx2(xr, d, mean, true);
  const float inv = 1.0f / std::sqrt(var / static_cast<float>(d) + eps);
  const __m256 vm = _mm256_set1_ps(mean), vinv = _mm256_set1_ps(inv);
  const int64_t eights = d / 8 * 8;
  for (int64_t i = 0; i < eights; i += 8) {
    // Both products are kept apart because either may be the one the bias is added to: the second
    // when there is a weight, the first when there is none.
    __m256 v = avx2::mulApart(_mm256_sub_ps(load8(xr + i), vm), vinv);
    if (w) v = avx2::mulApart(v, _mm256_loadu_ps(w + i));
    if (b) v = _mm256_add_ps(v, _mm256_loadu_ps(b + i));
    store8(yr + i, v);
  }
  for (int64_t i = eights; i < d; ++i) {
    float v = (toFloat(xr[i]) - mean) * inv;
    // The tail needs a barrier after each product too, or its elements could round differently
    // from those in the vector loop.
    __asm__("" : "+x"(v));
    if (w) {
      v *= w[i];
      __asm__("" : "+x"(v));
    }
    if (b) v += b[i];
    yr[i] = fromFloat<U>(v);
  }
}

template <typename T>
void rmsRow(const T* xr, T* yr, const float* w, int64_t d, float eps) {
  // float16 rows skip the 16-lane form at compile time, so it is not instantiated for them; they
  // use the F16C form or the portable loop.
  if constexpr (!std::is_same_v<T, c10::Half>) {
    if (avx512::supported()) return rmsRowAvx512(xr, yr, w, d, eps);
  }
  if (avx2::hasF16c()) return rmsRowAvx2(xr, yr, w, d, eps);
  const float inv = 1.0f / std::sqrt(sumOfSquares(xr, d) / static_cast<float>(d) + eps);
  if (w) {
    for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv * w[i]);
  } else {
    for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv);
  }
}

template <typename T>
void rmsRows(const T* x, T* y, const float* w, int64_t rows, int64_t d, float eps) {
  // The grain is about 16384 values per task: 32 rows at d = 512, and a single row once d exceeds
  // 8192. The inner max prevents a division by zero for an empty last axis. Rows are independent,
  // so the split between threads does not affect the result.
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(d, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) rmsRow(x + r * d, y + r * d, w, d, eps);
  });
}

// One row of layerRows; its float32 arithmetic depends only on the values, so a bfloat16 row
// gives the bits of the same row widened to float32.
template <typename T, typename U>
void layerRow(const T* xr, U* yr, const float* w, const float* b, int64_t d, float eps) {
  if (avx2::hasF16c()) return layerRowAvx2(xr, yr, w, b, d, eps);
  const float mean = sumOf(xr, d, [](float v) { return v; }) / static_cast<float>(d);
  // The second pass needs the finished mean, which the lambda captures. Here, as in the 8-lane
  // form, the input type T and output type U are separate, so a bfloat16 row can be written as
  // float32 without rounding back.
  const float var = sumOf(xr, d, [mean](float v) { return (v - mean) * (v - mean); });
  const float inv = 1.0f / std::sqrt(var / static_cast<float>(d) + eps);
  for (int64_t i = 0; i < d; ++i) {
    float v = (toFloat(xr[i]) - mean) * inv;
    if (w) v *= w[i];
    if (b) v += b[i];
    yr[i] = fromFloat<U>(v);
  }
}

template <typename T>
void layerRows(const T* x, T* y, const float* w, const float* b, int64_t rows, int64_t d,
               float eps) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(d, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) layerRow(x + r * d, y + r * d, w, b, d, eps);
  });
}

// Calls fn with typed pointers, the row count and the row length; fn must accept each of the three
// element types. The result is a new tensor with the input's shape and dtype, so the input is not
// written.
template <typename Fn>
at::Tensor byDtype(const at::Tensor& x, const char* what, Fn&& fn) {
  if (x.dim() == 0) throw std::invalid_argument(std::string(what) + ": input has no axes");
  // The row loops find row r at x + r * d, which holds only for a dense layout.
  at::Tensor src = x.contiguous();
  at::Tensor out = at::empty_like(src);
  const int64_t d = src.size(-1);
  // A [2, 3, 8] input gives 48 / 8 = 6 rows. An empty last axis gives no rows, so no row function
  // divides by d = 0.
  const int64_t rows = d == 0 ? 0 : src.numel() / d;
  switch (src.scalar_type()) {
    case at::kFloat:
      fn(src.data_ptr<float>(), out.data_ptr<float>(), rows, d);
      break;
    case at::kBFloat16:
      fn(src.data_ptr<c10::BFloat16>(), out.data_ptr<c10::BFloat16>(), rows, d);
      break;
    case at::kHalf:
      fn(src.data_ptr<c10::Half>(), out.data_ptr<c10::Half>(), rows, d);
      break;
    default:
      throw std::invalid_argument(std::string(what) + ": unsupported dtype " +
                                  std::string(c10::toString(src.scalar_type())));
  }
  return out;
}

}  // namespace

at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps) {
  // An input without axes has no last size to ask for, so d is 0 until byDtype rejects it; a
  // non-empty weight fails earlier, in floatVector.
  const int64_t d = x.dim() ? x.size(-1) : 0;
  // This tensor may be a converted copy and owns the memory wp points to, so it must live until
  // byDtype returns.
  const at::Tensor w = floatVector(weight, d, "rmsNorm");
  const float* wp = w.defined() ? w.data_ptr<float>() : nullptr;
  return byDtype(x, "rmsNorm", [&](const auto* in, auto* out, int64_t rows, int64_t dd) {
    rmsRows(in, out, wp, rows, dd, eps);
  });
}

at::Tensor layerNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                     float eps) {
  const int64_t d = x.dim() ? x.size(-1) : 0;
  const at::Tensor w = floatVector(weight, d, "layerNorm");
  const at::Tensor b = floatVector(bias, d, "layerNorm");
  const float* wp = w.defined() ? w.data_ptr<float>() : nullptr;
  const float* bp = b.defined() ? b.data_ptr<float>() : nullptr;
  return byDtype(x, "layerNorm", [&](const auto* in, auto* out, int64_t rows, int64_t dd) {
    layerRows(in, out, wp, bp, rows, dd, eps);
  });
}

namespace detail {

// These entry points run one row on the calling thread, which suits callers already inside a
// parallel loop. They share rmsRow with rmsNorm, so both take the same instruction path.
void rmsNormRow(const float* x, float* y, const float* w, int64_t d, float eps) { rmsRow(x, y, w, d, eps); }
void rmsNormRow(const c10::BFloat16* x, c10::BFloat16* y, const float* w, int64_t d, float eps) {
  rmsRow(x, y, w, d, eps);
}
void layerNormRow(const c10::BFloat16* x, float* y, int64_t d, float eps) { layerRow(x, y, nullptr, nullptr, d, eps); }

}  // namespace detail
}  // namespace core

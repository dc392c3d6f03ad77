#include "VelmoraCore/Compute/Compute.hpp"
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
    const __m128 v = _mm_set_ss(toFloat(x[i]));
    sum = _mm_cvtss_f32(_mm_add_round_ss(_mm_set_ss(sum), _mm_mul_round_ss(v, v, kNearest), kNearest));
  }
  return sum;
}

// One row of rmsRows on 16 lanes, bit for bit the portable row.
template <typename T>
AVX512_TARGET void rmsRowAvx512(const T* x, T* y, const float* w, int64_t d, float eps) {
  const float inv = 1.0f / std::sqrt(sumOfSquaresAvx512(x, d) / static_cast<float>(d) + eps);
  const __m512 vinv = _mm512_set1_ps(inv);
  const int64_t whole = d / 16 * 16;
  for (int64_t i = 0; i < whole; i += 16) {
    __m512 v = _mm512_mul_ps(load16(x + i), vinv);
    if (w) v = _mm512_mul_ps(v, _mm512_loadu_ps(w + i));
    store16(y + i, v);
  }
  for (int64_t i = whole; i < d; ++i) {
    y[i] = fromFloat<T>(w ? toFloat(x[i]) * inv * w[i] : toFloat(x[i]) * inv);
  }
}

template <typename T>
void rmsRow(const T* xr, T* yr, const float* w, int64_t d, float eps) {
  if constexpr (!std::is_same_v<T, c10::Half>) {
    if (avx512::supported()) return rmsRowAvx512(xr, yr, w, d, eps);
  }
  const float inv = 1.0f / std::sqrt(sumOfSquares(xr, d) / static_cast<float>(d) + eps);
  if (w) {
    for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv * w[i]);
  } else {
    for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv);
  }
}

template <typename T>
void rmsRows(const T* x, T* y, const float* w, int64_t rows, int64_t d, float eps) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(d, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) rmsRow(x + r * d, y + r * d, w, d, eps);
  });
}

// One row of layerRows; its float32 arithmetic depends only on the values, so a bfloat16 row
// gives the bits of the same row widened to float32.
template <typename T, typename U>
void layerRow(const T* xr, U* yr, const float* w, const float* b, int64_t d, float eps) {
  const float mean = sumOf(xr, d, [](float v) { return v; }) / static_cast<float>(d);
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

template <typename Fn>
at::Tensor byDtype(const at::Tensor& x, const char* what, Fn&& fn) {
  if (x.dim() == 0) throw std::invalid_argument(std::string(what) + ": input has no axes");
  at::Tensor src = x.contiguous();
  at::Tensor out = at::empty_like(src);
  const int64_t d = src.size(-1);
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
  const int64_t d = x.dim() ? x.size(-1) : 0;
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

void rmsNormRow(const float* x, float* y, const float* w, int64_t d, float eps) { rmsRow(x, y, w, d, eps); }
void rmsNormRow(const c10::BFloat16* x, c10::BFloat16* y, const float* w, int64_t d, float eps) {
  rmsRow(x, y, w, d, eps);
}
void layerNormRow(const c10::BFloat16* x, float* y, int64_t d, float eps) { layerRow(x, y, nullptr, nullptr, d, eps); }

}  // namespace detail
}  // namespace core

/*
 * Normalises a [B, C, F, P] array over groups of channels, separately for each batch item and
 * frame, then applies a weight and bias per channel and optionally SiLU; a second entry point
 * applies SiLU alone. The work goes row by row, a row being the P values of one channel and frame.
 * One pass sums the rows into group means, a second sums squared deviations from those means, and
 * a third writes the output, so the passes cannot be reordered. Each row function has a portable
 * and an AVX2 form that keep the same lanes, order and separate roundings. Element type, rounding
 * type and stored type are resolved once per call into template arguments.
 */
#include "VelmoraCore/Compute/ChannelGroupNorm.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/SleefExp.hpp"

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

// ---- one row of P values, portable: the lanes and the order of the AVX2 loops below ----------

template <typename T>
double rowSum(const T* x, int64_t n, float mean, bool deviations) {
  // Eight float32 accumulators stand for the lanes of one AVX2 register and are added up in
  // double, lane 0 first. With n = 19, values 0 to 15 go through the lanes and 16 to 18 are added
  // straight to the double sum. Another order would change the rounding and part this from
  // rowSumAvx2.
  float acc[8] = {};
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const float d = toFloat(x[i + l]) - mean;
      acc[l] += deviations ? d * d : d;
    }
  }
  double sum = 0;
  for (int l = 0; l < 8; ++l) sum += acc[l];
  for (int64_t i = whole; i < n; ++i) {
    const float d = toFloat(x[i]) - mean;
    sum += deviations ? d * d : d;
  }
  return sum;
}

// This is z times the sigmoid of z, written as one division.
inline float silu(float z) { return z / (1.0f + detail::sleefExp(-z)); }

// The vector loops' row ends too: never inlined into them, where the multiplies and adds could fuse.
// R is the type whose rounding applies, U the one stored (R or float32).
template <typename R, typename T, typename U>
__attribute__((noinline)) void normaliseRow(const T* x, U* y, int64_t n, float mean, float rstd, float w, float b, bool act) {
  // The subtraction and both multiplications stay in float32; rounding to R happens after the bias
  // and once more after SiLU. With U as float32 the stored value is still one that R can
  // represent.
  for (int64_t i = 0; i < n; ++i) {
    float v = (toFloat(x[i]) - mean) * rstd;
    v = v * w;
    v = toFloat(fromFloat<R>(v + b));
    y[i] = fromFloat<U>(act ? toFloat(fromFloat<R>(silu(v))) : v);
  }
}

// The input is rounded to R before SiLU as well as after it, so a float32 x gives what the same x
// converted to R first would give.
template <typename R, typename T, typename U>
__attribute__((noinline)) void siluRow(const T* x, U* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = fromFloat<U>(toFloat(fromFloat<R>(silu(toFloat(fromFloat<R>(toFloat(x[i])))))));
}

// ---- the same on 8 AVX2 lanes ------------------------------------------------------------------

AVX2_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) { return avx2::load8(p); }
// The conversion needs F16C, so callers carry that target too and run only after vectors() has
// said yes.
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// v rounded to U and stored, or only rounded (widened back).
AVX2_TARGET inline __m256 round8(__m256 v, float*) { return v; }
// The pointer argument only selects the overload by its type and is not read, so callers may pass
// null.
AVX2_TARGET inline __m256 round8(__m256 v, c10::BFloat16*) { return avx2::roundBfloat16Exact8(v); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 round8(__m256 v, c10::Half*) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
AVX2_TARGET inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
AVX2_TARGET inline void store8(c10::BFloat16* p, __m256 v) { avx2::storeBits8(avx2::bfloat16Bits(v), p); }
__attribute__((target("avx2,fma,f16c"))) inline void store8(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Flipping the sign bit with -0.0 negates all eight lanes, giving exp(-z) as in silu.
AVX2_TARGET inline __m256 silu8(__m256 z) {
  const __m256 e = detail::sleefExp8(_mm256_xor_ps(z, _mm256_set1_ps(-0.0f)));
  return _mm256_div_ps(z, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// Follows rowSum step by step, including the lane order of the final sum and the tail added in
// double.
template <typename T>
__attribute__((target("avx2,fma,f16c"))) double rowSumAvx2(const T* x, int64_t n, float mean, bool deviations) {
  __m256 acc = _mm256_setzero_ps();
  const __m256 m = _mm256_set1_ps(mean);
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    const __m256 d = _mm256_sub_ps(load8(x + i), m);
    // A fused multiply-add would skip the rounding of d * d that rowSum performs, so the product
    // is kept apart.
    acc = _mm256_add_ps(acc, deviations ? avx2::mulApart(d, d) : d);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  double sum = 0;
  for (int l = 0; l < 8; ++l) sum += lanes[l];
  for (int64_t i = whole; i < n; ++i) {
    float d = toFloat(x[i]) - mean;
    if (deviations) {
      d = d * d;
      // The empty assembly makes the compiler produce the rounded float32 square before it is
      // added, as mulApart does for the lanes.
      __asm__("" : "+x"(d));
    }
    sum += d;
  }
  return sum;
}

template <typename R, typename T, typename U>
__attribute__((target("avx2,fma,f16c"))) void normaliseRowAvx2(const T* x, U* y, int64_t n, float mean, float rstd,
                                                               float w, float b, bool act) {
  const __m256 vm = _mm256_set1_ps(mean), vr = _mm256_set1_ps(rstd), vw = _mm256_set1_ps(w), vb = _mm256_set1_ps(b);
  // A typed null that only tells round8 which rounding to use.
  R* const rounding = nullptr;
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    // The second product is followed by the bias addition, so it too must be kept from fusing to
    // match normaliseRow.
    const __m256 v = avx2::mulApart(avx2::mulApart(_mm256_sub_ps(load8(x + i), vm), vr), vw);
    const __m256 z = round8(_mm256_add_ps(v, vb), rounding);
    store8(y + i, act ? round8(silu8(z), rounding) : z);
  }
  if (whole < n) normaliseRow<R>(x + whole, y + whole, n - whole, mean, rstd, w, b, act);
}

template <typename R, typename T, typename U>
__attribute__((target("avx2,fma,f16c"))) void siluRowAvx2(const T* x, U* y, int64_t n) {
  R* const rounding = nullptr;
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) store8(y + i, round8(silu8(round8(load8(x + i), rounding)), rounding));
  if (whole < n) siluRow<R>(x + whole, y + whole, n - whole);
}

// The vector loops where the class has AVX2 (and this CPU F16C, which every AVX2 CPU has).
bool vectors() { return avx2::hasF16c(); }

// ---- the whole array ---------------------------------------------------------------------------

template <typename R, typename T, typename U>
void groupNormAs(const T* x, U* y, int64_t batch, int64_t channels, int64_t frames, int64_t positions, int64_t groups,
                 float eps, const float* weight, const float* bias, bool act) {
  // With batch 2, channels 4, frames 3 and groups 2 there are 24 rows and width is 2. Row 17 is
  // item 1, channel 1, frame 2, so its group is 0 and its statistics sit in slot (1 * 2 + 0) * 3 +
  // 2 = 8 of 12.
  const int64_t rows = batch * channels * frames, width = channels / groups;
  const bool fast = vectors();
  // A task gets about 32768 values: 8 rows of 4096 positions, or a single row once positions
  // exceed 32768. The inner maximum avoids dividing by zero when there are no positions.
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(positions, 1));
  std::vector<double> sums(static_cast<size_t>(rows));
  // Row r is channel (r / frames) % channels of batch item r / (channels frames), frame r % frames.
  const auto group = [&](int64_t r) { return (r / (channels * frames) * groups + r / frames % channels / width) * frames + r % frames; };
  const double count = static_cast<double>(width * positions);
  std::vector<float> mean(static_cast<size_t>(batch * groups * frames), 0.0f), rstd(mean.size());
  // Runs once for the means and once for the variances, where each row reads the mean of its own
  // group.
  auto statistic = [&](bool deviations, std::vector<float>& into) {
    at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const float m = deviations ? mean[static_cast<size_t>(group(r))] : 0.0f;
        sums[static_cast<size_t>(r)] = fast ? rowSumAvx2(x + r * positions, positions, m, deviations)
                                            : rowSum(x + r * positions, positions, m, deviations);
      }
    });
    std::vector<double> total(into.size(), 0.0);
    // The row sums are combined serially in row order, so the totals do not depend on how the rows
    // were split among threads.
    for (int64_t r = 0; r < rows; ++r) total[static_cast<size_t>(group(r))] += sums[static_cast<size_t>(r)];
    for (size_t g = 0; g < into.size(); ++g) into[g] = static_cast<float>(total[g] / count);
  };
  // The variances need the finished means. Until the loop below turns it into reciprocal
  // deviations, rstd holds variances, divided by the full count rather than count - 1.
  statistic(false, mean);
  statistic(true, rstd);
  // A group of equal values has variance near 0, and a positive eps keeps its factor finite.
  for (float& v : rstd) v = 1.0f / std::sqrt(v + eps);
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const auto g = static_cast<size_t>(group(r));
      const int64_t c = r / frames % channels;
      if (fast) {
        normaliseRowAvx2<R>(x + r * positions, y + r * positions, positions, mean[g], rstd[g], weight[c], bias[c], act);
      } else {
        normaliseRow<R>(x + r * positions, y + r * positions, positions, mean[g], rstd[g], weight[c], bias[c], act);
      }
    }
  });
}

// fn(T{}) for x's element type.
template <typename Fn>
void byType(at::ScalarType type, const char* what, Fn&& fn) {
  switch (type) {
    case at::kFloat: return fn(float{});
    case at::kBFloat16: return fn(c10::BFloat16{});
    case at::kHalf: return fn(c10::Half{});
    default: throw std::invalid_argument(std::string(what) + ": unsupported element type " + c10::toString(type));
  }
}

// Accepts a weight or bias of any shape with one value per channel, and converts it to float32 for
// the row functions.
at::Tensor floatVector(const at::Tensor& t, int64_t channels, const char* what) {
  if (t.numel() != channels) {
    throw std::invalid_argument(std::string("group norm: ") + what + " has " + std::to_string(t.numel()) +
                                " values for " + std::to_string(channels) + " channels");
  }
  return t.reshape({channels}).to(at::kFloat).contiguous();
}

// fn(R{}, U{}) for the rounding type and the stored one (the rounding type, or float32).
template <typename Fn>
void byRounding(at::ScalarType rounding, at::ScalarType storage, const char* what, Fn&& fn) {
  // Checked before dispatch, since fn is given only these two storage choices.
  if (storage != rounding && storage != at::kFloat) {
    throw std::invalid_argument(std::string(what) + ": values rounded to " + c10::toString(rounding) + " stored as " +
                                c10::toString(storage));
  }
  byType(rounding, what, [&](auto r) {
    if (storage == rounding) fn(r, r);
    else fn(r, float{});
  });
}

}  // namespace

at::Tensor channelGroupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, int64_t groups,
                            float eps, NormActivation act, at::ScalarType rounding, at::ScalarType storage) {
  // groups < 1 is tested before the remainder, which would otherwise divide by zero.
  if (x.dim() != 4 || groups < 1 || x.size(1) % groups != 0) {
    throw std::invalid_argument("group norm: input [B, C, F, P] with C a multiple of " + std::to_string(groups) +
                                " expected, got " + std::to_string(x.dim()) + " axes");
  }
  if (storage == at::ScalarType::Undefined) storage = rounding;
  // The row functions find row r at r * positions, which holds only for dense data.
  const at::Tensor in = x.contiguous();
  const at::Tensor w = floatVector(weight, x.size(1), "weight"), b = floatVector(bias, x.size(1), "bias");
  at::Tensor y = at::empty(in.sizes(), in.options().dtype(storage));
  byType(in.scalar_type(), "group norm", [&](auto t) {
    using T = decltype(t);
    byRounding(rounding, storage, "group norm", [&](auto r, auto u) {
      using R = decltype(r);
      using U = decltype(u);
      groupNormAs<R>(in.data_ptr<T>(), y.data_ptr<U>(), in.size(0), in.size(1), in.size(2), in.size(3), groups, eps,
                     w.data_ptr<float>(), b.data_ptr<float>(), act == NormActivation::silu);
    });
  });
  return y;
}

at::Tensor siluRounded(const at::Tensor& x, at::ScalarType rounding, at::ScalarType storage) {
  if (storage == at::ScalarType::Undefined) storage = rounding;
  const at::Tensor in = x.contiguous();
  at::Tensor y = at::empty(in.sizes(), in.options().dtype(storage));
  const int64_t n = in.numel();
  const bool fast = vectors();
  byType(in.scalar_type(), "silu", [&](auto t) {
    using T = decltype(t);
    byRounding(rounding, storage, "silu", [&](auto r, auto u) {
      using R = decltype(r);
      using U = decltype(u);
      const T* src = in.data_ptr<T>();
      U* dst = y.data_ptr<U>();
      // Where a chunk starts decides which values fall into the scalar tail, so siluRow and
      // siluRowAvx2 must agree bit for bit or the output would vary with the thread count.
      at::parallel_for(0, n, 32768, [&](int64_t begin, int64_t end) {
        if (fast) siluRowAvx2<R>(src + begin, dst + begin, end - begin);
        else siluRow<R>(src + begin, dst + begin, end - begin);
      });
    });
  });
  return y;
}

}  // namespace core

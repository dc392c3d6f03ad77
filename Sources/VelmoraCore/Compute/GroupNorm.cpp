/*
 * Normalises channels-last arrays group by group, then applies a weight and bias per channel and,
 * on request, SiLU. For each batch entry, normalise passes over the data three times: channelSums
 * and groupMeans give the group means, the same pair gives the variances around those means, and
 * the row loops write the output. Statistics stay in float32, while the output arithmetic rounds
 * to the element type after each step. One flag chooses between the AVX2 and the portable loops
 * for all three passes.
 */
#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/SleefExp.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

// Positions per partial sum: the partial sums are added in a fixed order, so the result does
// not depend on the thread count.
constexpr int64_t kPositionsPerPart = 1024;

// Functions so marked may use these instructions whatever the rest of the build targets, so they
// may run only after the check that normalise makes with avx2::hasF16c().
#define GN_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))

GN_AVX2_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
GN_AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) { return avx2::load8(p); }
GN_AVX2_TARGET inline __m256 load8(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// v rounded to T, widened back.
GN_AVX2_TARGET inline __m256 round8(__m256 v, float*) { return v; }
// The unnamed pointer only selects the overload by element type and is not read; callers pass
// null.
GN_AVX2_TARGET inline __m256 round8(__m256 v, c10::BFloat16*) { return avx2::roundBfloat16Exact8(v); }
GN_AVX2_TARGET inline __m256 round8(__m256 v, c10::Half*) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
GN_AVX2_TARGET inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
GN_AVX2_TARGET inline void store8(c10::BFloat16* p, __m256 v) { avx2::storeBits8(avx2::bfloat16Bits(v), p); }
GN_AVX2_TARGET inline void store8(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// One part's per-channel sums of x, or of (x - mean)^2: the portable loop and its 8-lane form,
// the same additions per channel.
template <typename T>
__attribute__((noinline)) void partSums(const T* x, int64_t first, int64_t last, int64_t channels, const float* mean,
                                        float* acc) {
  for (int64_t p = first; p < last; ++p) {
    const T* row = x + p * channels;
    for (int64_t c = 0; c < channels; ++c) {
      const float v = toFloat(row[c]);
      if (mean) {
        const float d = v - mean[c];
        acc[c] += d * d;
      } else {
        acc[c] += v;
      }
    }
  }
}

template <typename T>
GN_AVX2_TARGET void partSumsAvx2(const T* x, int64_t first, int64_t last, int64_t channels, const float* mean,
                                 float* acc) {
  const int64_t whole = channels / 8 * 8;
  for (int64_t p = first; p < last; ++p) {
    const T* row = x + p * channels;
    for (int64_t c = 0; c < whole; c += 8) {
      __m256 v = load8(row + c);
      if (mean) {
        v = _mm256_sub_ps(v, _mm256_loadu_ps(mean + c));
        // The square is rounded apart from the sum, as in the portable loop, so both forms add the
        // same values.
        v = avx2::mulApart(v, v);
      }
      _mm256_storeu_ps(acc + c, _mm256_add_ps(_mm256_loadu_ps(acc + c), v));
    }
  }
  if (whole < channels) {
    // The remaining channels go to the portable loop one position at a time: x already points at
    // the row's tail, and the smaller channel count passed would be a wrong stride for a second
    // row. With 20 channels, 16 go in vectors and 4 here. As partSums is noinline, its body is not
    // merged into this FMA-enabled function, where the square and sum could be fused.
    for (int64_t p = first; p < last; ++p) partSums(x + p * channels + whole, 0, 1, channels - whole, mean ? mean + whole : nullptr, acc + whole);
  }
}

// Per-channel float32 sums of x (or of its squared deviations from mean) over positions, added
// up part by part.
template <typename T>
std::vector<float> channelSums(const T* x, int64_t positions, int64_t channels, const float* mean, bool vectors) {
  // Rounded up, so 2500 positions make three parts, the last holding positions 2048 to 2499.
  const int64_t parts = (positions + kPositionsPerPart - 1) / kPositionsPerPart;
  std::vector<float> partial(static_cast<size_t>(parts * channels), 0.0f);
  // Each part adds into its own slice of partial, so the threads need no lock.
  at::parallel_for(0, parts, 1, [&](int64_t begin, int64_t end) {
    for (int64_t part = begin; part < end; ++part) {
      float* acc = partial.data() + part * channels;
      const int64_t first = part * kPositionsPerPart, last = std::min(positions, (part + 1) * kPositionsPerPart);
      if (vectors) partSumsAvx2(x, first, last, channels, mean, acc);
      else partSums(x, first, last, channels, mean, acc);
    }
  });
  // Joined on one thread in part order: float addition depends on order, and this one is the same
  // however the parts were scheduled.
  std::vector<float> sums(static_cast<size_t>(channels), 0.0f);
  for (int64_t part = 0; part < parts; ++part)
    for (int64_t c = 0; c < channels; ++c) sums[c] += partial[part * channels + c];
  return sums;
}

// The channels' sums folded into groups, divided by the group's element count.
std::vector<float> groupMeans(const std::vector<float>& sums, int64_t groups, float count) {
  // Groups are runs of adjacent channels: 320 channels in 32 groups give a width of 10, and group
  // 2 sums channels 20 to 29.
  const int64_t width = static_cast<int64_t>(sums.size()) / groups;
  std::vector<float> means(static_cast<size_t>(groups), 0.0f);
  for (int64_t g = 0; g < groups; ++g) {
    float total = 0.0f;
    for (int64_t j = 0; j < width; ++j) total += sums[g * width + j];
    means[g] = total / count;
  }
  return means;
}

inline float siluOf(float v) { return v / (1.0f + detail::sleefExp(-v)); }

// Positions [begin, end): each product and sum rounds to the element type, as the element type's
// arithmetic does, and SiLU runs in float32 (SLEEF's exp) on the rounded value.
template <typename T>
__attribute__((noinline)) void normaliseRows(const T* x, T* y, int64_t begin, int64_t end, int64_t channels,
                                             const float* mean, const float* rstd, const float* weight,
                                             const float* bias, bool silu) {
  for (int64_t p = begin; p < end; ++p) {
    const T* in = x + p * channels;
    T* out = y + p * channels;
    for (int64_t c = 0; c < channels; ++c) {
      // For bfloat16 and float16 the normalised value, its product with the weight and the sum
      // with the bias are each rounded before the next step. Merging these steps would change the
      // low bits and part this loop from its AVX2 form.
      const float n = toFloat(fromFloat<T>((toFloat(in[c]) - mean[c]) * rstd[c]));
      float v = toFloat(fromFloat<T>(toFloat(fromFloat<T>(n * weight[c])) + bias[c]));
      if (silu) v = siluOf(v);
      out[c] = fromFloat<T>(v);
    }
  }
}

template <typename T>
GN_AVX2_TARGET void normaliseRowsAvx2(const T* x, T* y, int64_t begin, int64_t end, int64_t channels,
                                      const float* mean, const float* rstd, const float* weight, const float* bias,
                                      bool silu) {
  T* const type = nullptr;
  const int64_t whole = channels / 8 * 8;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int64_t p = begin; p < end; ++p) {
    const T* in = x + p * channels;
    T* out = y + p * channels;
    for (int64_t c = 0; c < whole; c += 8) {
      const __m256 d = _mm256_sub_ps(load8(in + c), _mm256_loadu_ps(mean + c));
      const __m256 n = round8(avx2::mulApart(d, _mm256_loadu_ps(rstd + c)), type);
      const __m256 nw = round8(avx2::mulApart(n, _mm256_loadu_ps(weight + c)), type);
      __m256 v = round8(_mm256_add_ps(nw, _mm256_loadu_ps(bias + c)), type);
      if (silu) {
        // Flipping the sign bit gives -v, so the lanes compute v / (1 + exp(-v)) as siluOf does.
        const __m256 e = detail::sleefExp8(_mm256_xor_ps(v, _mm256_set1_ps(-0.0f)));
        v = _mm256_div_ps(v, _mm256_add_ps(one, e));
      }
      store8(out + c, v);
    }
    if (whole < channels) {
      // The pointers are moved to this row's tail, so the call covers a single position, 0, and
      // its channel count is never used as a stride.
      normaliseRows(in + whole, out + whole, 0, 1, channels - whole, mean + whole, rstd + whole, weight + whole,
                    bias + whole, silu);
    }
  }
}

template <typename T>
void normalise(const T* x, T* y, int64_t positions, int64_t channels, int64_t groups, float eps,
               const float* weight, const float* bias, bool silu) {
  const bool vectors = avx2::hasF16c();
  const int64_t width = channels / groups;
  // Elements per group: 4096 positions of 320 channels in 32 groups give 40960. The variance is
  // divided by this same count, not by one less.
  const float count = static_cast<float>((positions * channels) / groups);
  const auto means = groupMeans(channelSums(x, positions, channels, nullptr, vectors), groups, count);
  std::vector<float> channelMean(static_cast<size_t>(channels));
  // Spread back to one value per channel so that the row loops can load eight neighbouring
  // channels without regard to group borders.
  for (int64_t c = 0; c < channels; ++c) channelMean[c] = means[c / width];
  const float* mean = channelMean.data();
  // This pass needs the finished means, so it cannot be joined with the first.
  const auto vars = groupMeans(channelSums(x, positions, channels, mean, vectors), groups, count);
  std::vector<float> channelRstd(static_cast<size_t>(channels));
  // A positive eps keeps a constant group finite: a variance of 0 with eps 1e-6 gives a factor of
  // about 1000.
  for (int64_t c = 0; c < channels; ++c) channelRstd[c] = 1.0f / std::sqrt(vars[c / width] + eps);
  const float* rstd = channelRstd.data();
  at::parallel_for(0, positions, 256, [&](int64_t begin, int64_t end) {
    if (vectors) normaliseRowsAvx2(x, y, begin, end, channels, mean, rstd, weight, bias, silu);
    else normaliseRows(x, y, begin, end, channels, mean, rstd, weight, bias, silu);
  });
}

// Accepts any shape that holds one value per channel and returns it flat, contiguous and in
// float32, as the row loops index it.
at::Tensor asFloatVector(const at::Tensor& t, int64_t channels, const char* what) {
  if (t.numel() != channels) {
    throw std::invalid_argument(std::string("group norm: ") + what + " has " +
                                std::to_string(t.numel()) + " values for " +
                                std::to_string(channels) + " channels");
  }
  return t.reshape({channels}).to(at::kFloat).contiguous();
}

}  // namespace

at::Tensor groupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                     int64_t groups, float eps, bool silu) {
  const int64_t channels = x.size(-1);
  // The test for groups below 1 comes first, so the remainder is never taken by zero.
  if (groups < 1 || channels % groups != 0) {
    throw std::invalid_argument("group norm: " + std::to_string(channels) +
                                " channels do not split into " + std::to_string(groups) + " groups");
  }
  const at::Tensor w = asFloatVector(weight, channels, "weight");
  const at::Tensor b = asFloatVector(bias, channels, "bias");
  const at::Tensor in = x.contiguous();
  const int64_t batch = x.size(0);
  // The axes between the first and the last count together as positions: [2, 64, 64, 320] has 4096
  // per batch entry. Each entry gets its own statistics.
  const int64_t positions = in.numel() / (batch * channels);
  at::Tensor out = at::empty_like(in);
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t offset = i * positions * channels;
    // The tag's value is unused; its type selects the element type for the whole of normalise.
    auto run = [&](auto tag) {
      using T = decltype(tag);
      normalise(in.data_ptr<T>() + offset, out.data_ptr<T>() + offset, positions, channels, groups,
                eps, w.data_ptr<float>(), b.data_ptr<float>(), silu);
    };
    switch (in.scalar_type()) {
      case at::kFloat: run(float{}); break;
      case at::kBFloat16: run(c10::BFloat16{}); break;
      case at::kHalf: run(c10::Half{}); break;
      default:
        throw std::invalid_argument("group norm: unsupported element type");
    }
  }
  return out;
}

}  // namespace core

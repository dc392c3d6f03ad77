#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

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

// Per-channel float32 sums of term(x) over positions, added up chunk by chunk.
template <typename T, typename Term>
std::vector<float> channelSums(const T* x, int64_t positions, int64_t channels, Term term) {
  const int64_t parts = (positions + kPositionsPerPart - 1) / kPositionsPerPart;
  std::vector<float> partial(static_cast<size_t>(parts * channels), 0.0f);
  at::parallel_for(0, parts, 1, [&](int64_t begin, int64_t end) {
    for (int64_t part = begin; part < end; ++part) {
      float* acc = partial.data() + part * channels;
      const int64_t last = std::min(positions, (part + 1) * kPositionsPerPart);
      for (int64_t p = part * kPositionsPerPart; p < last; ++p) {
        const T* row = x + p * channels;
        for (int64_t c = 0; c < channels; ++c) acc[c] += term(toFloat(row[c]), c);
      }
    }
  });
  std::vector<float> sums(static_cast<size_t>(channels), 0.0f);
  for (int64_t part = 0; part < parts; ++part)
    for (int64_t c = 0; c < channels; ++c) sums[c] += partial[part * channels + c];
  return sums;
}

// The channels' sums folded into groups, divided by the group's element count.
std::vector<float> groupMeans(const std::vector<float>& sums, int64_t groups, float count) {
  const int64_t width = static_cast<int64_t>(sums.size()) / groups;
  std::vector<float> means(static_cast<size_t>(groups), 0.0f);
  for (int64_t g = 0; g < groups; ++g) {
    float total = 0.0f;
    for (int64_t j = 0; j < width; ++j) total += sums[g * width + j];
    means[g] = total / count;
  }
  return means;
}

template <typename T>
void normalise(const T* x, T* y, int64_t positions, int64_t channels, int64_t groups, float eps,
               const float* weight, const float* bias, bool silu) {
  const int64_t width = channels / groups;
  const float count = static_cast<float>((positions * channels) / groups);
  const auto means = groupMeans(
      channelSums(x, positions, channels, [](float v, int64_t) { return v; }), groups, count);
  std::vector<float> channelMean(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) channelMean[c] = means[c / width];
  const float* mean = channelMean.data();
  const auto vars = groupMeans(channelSums(x, positions, channels,
                                           [mean](float v, int64_t c) {
                                             const float d = v - mean[c];
                                             return d * d;
                                           }),
                               groups, count);
  std::vector<float> channelRstd(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) channelRstd[c] = 1.0f / std::sqrt(vars[c / width] + eps);
  const float* rstd = channelRstd.data();
  at::parallel_for(0, positions, 256, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const T* in = x + p * channels;
      T* out = y + p * channels;
      for (int64_t c = 0; c < channels; ++c) {
        // Each product and sum rounds to the element type, as the element type's arithmetic does.
        const float n = toFloat(fromFloat<T>((toFloat(in[c]) - mean[c]) * rstd[c]));
        float v = toFloat(fromFloat<T>(toFloat(fromFloat<T>(n * weight[c])) + bias[c]));
        if (silu) v = v / (1.0f + std::exp(-v));
        out[c] = fromFloat<T>(v);
      }
    }
  });
}

__attribute__((target("f16c"))) inline float roundHalf(float v) {
  return _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

// The float16 output loop with hardware conversions (c10::Half converts in software).
__attribute__((target("f16c"))) void normaliseHalfRows(const float* x, c10::Half* y, int64_t begin,
                                                       int64_t end, int64_t channels, const float* mean,
                                                       const float* rstd, const float* weight,
                                                       const float* bias, bool silu) {
  for (int64_t p = begin; p < end; ++p) {
    const float* in = x + p * channels;
    uint16_t* out = reinterpret_cast<uint16_t*>(y + p * channels);
    for (int64_t c = 0; c < channels; ++c) {
      const float n = roundHalf((in[c] - mean[c]) * rstd[c]);
      float v = roundHalf(roundHalf(n * weight[c]) + bias[c]);
      if (silu) v = v / (1.0f + std::exp(-v));
      out[c] = _cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT);
    }
  }
}

// Float16 input: the statistics of its exact float32 widening, then the rounding output loop.
void normaliseHalf(const c10::Half* x, c10::Half* y, int64_t positions, int64_t channels, int64_t groups,
                   float eps, const float* weight, const float* bias, bool silu) {
  const at::Tensor wide =
      at::from_blob(const_cast<c10::Half*>(x), {positions * channels}, at::kHalf).to(at::kFloat);
  const float* xf = wide.data_ptr<float>();
  const int64_t width = channels / groups;
  const float count = static_cast<float>((positions * channels) / groups);
  const auto means = groupMeans(channelSums(xf, positions, channels, [](float v, int64_t) { return v; }), groups, count);
  std::vector<float> channelMean(static_cast<size_t>(channels)), channelRstd(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) channelMean[c] = means[c / width];
  const float* mean = channelMean.data();
  const auto vars = groupMeans(channelSums(xf, positions, channels,
                                           [mean](float v, int64_t c) {
                                             const float d = v - mean[c];
                                             return d * d;
                                           }),
                               groups, count);
  for (int64_t c = 0; c < channels; ++c) channelRstd[c] = 1.0f / std::sqrt(vars[c / width] + eps);
  at::parallel_for(0, positions, 256, [&](int64_t begin, int64_t end) {
    normaliseHalfRows(xf, y, begin, end, channels, mean, channelRstd.data(), weight, bias, silu);
  });
}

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
  if (groups < 1 || channels % groups != 0) {
    throw std::invalid_argument("group norm: " + std::to_string(channels) +
                                " channels do not split into " + std::to_string(groups) + " groups");
  }
  const at::Tensor w = asFloatVector(weight, channels, "weight");
  const at::Tensor b = asFloatVector(bias, channels, "bias");
  const at::Tensor in = x.contiguous();
  const int64_t batch = x.size(0);
  const int64_t positions = in.numel() / (batch * channels);
  at::Tensor out = at::empty_like(in);
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t offset = i * positions * channels;
    auto run = [&](auto tag) {
      using T = decltype(tag);
      normalise(in.data_ptr<T>() + offset, out.data_ptr<T>() + offset, positions, channels, groups,
                eps, w.data_ptr<float>(), b.data_ptr<float>(), silu);
    };
    switch (in.scalar_type()) {
      case at::kFloat: run(float{}); break;
      case at::kBFloat16: run(c10::BFloat16{}); break;
      case at::kHalf:
        if (avx2::hasF16c()) {
          normaliseHalf(in.data_ptr<c10::Half>() + offset, out.data_ptr<c10::Half>() + offset, positions,
                        channels, groups, eps, w.data_ptr<float>(), b.data_ptr<float>(), silu);
        } else {
          run(c10::Half{});
        }
        break;
      default:
        throw std::invalid_argument("group norm: unsupported element type");
    }
  }
  return out;
}

}  // namespace core

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>
#include <string>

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
  return t.reshape({d}).to(at::kFloat).contiguous();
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

template <typename T>
void rmsRows(const T* x, T* y, const float* w, int64_t rows, int64_t d, float eps) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(d, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * d;
      T* yr = y + r * d;
      const float sum = sumOf(xr, d, [](float v) { return v * v; });
      const float inv = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
      if (w) {
        for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv * w[i]);
      } else {
        for (int64_t i = 0; i < d; ++i) yr[i] = fromFloat<T>(toFloat(xr[i]) * inv);
      }
    }
  });
}

template <typename T>
void layerRows(const T* x, T* y, const float* w, const float* b, int64_t rows, int64_t d,
               float eps) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(d, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * d;
      T* yr = y + r * d;
      const float mean = sumOf(xr, d, [](float v) { return v; }) / static_cast<float>(d);
      const float var = sumOf(xr, d, [mean](float v) { return (v - mean) * (v - mean); });
      const float inv = 1.0f / std::sqrt(var / static_cast<float>(d) + eps);
      for (int64_t i = 0; i < d; ++i) {
        float v = (toFloat(xr[i]) - mean) * inv;
        if (w) v *= w[i];
        if (b) v += b[i];
        yr[i] = fromFloat<T>(v);
      }
    }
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

}  // namespace core

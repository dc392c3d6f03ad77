#include "PAN2/PAN2FusedOps.hpp"

#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pan2 {
namespace {

// Rows of the last axis, each handled by one call of fn(in row, out row, width) on float32 copies.
template <typename T, typename Fn>
void rowsOf(const at::Tensor& x, at::Tensor& out, Fn fn) {
  const int64_t width = x.size(-1), rows = x.numel() / std::max<int64_t>(width, 1);
  const T* in = x.data_ptr<T>();
  T* o = out.data_ptr<T>();
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> buffer(static_cast<size_t>(width));
    for (int64_t r = begin; r < end; ++r) {
      const T* src = in + r * width;
      for (int64_t i = 0; i < width; ++i) buffer[i] = static_cast<float>(src[i]);
      fn(buffer.data(), r, width);
      T* dst = o + r * width;
      for (int64_t i = 0; i < width; ++i) dst[i] = static_cast<T>(buffer[i]);
    }
  });
}

template <typename Fn>
at::Tensor perRow(const at::Tensor& input, Fn fn) {
  at::Tensor x = input.contiguous();
  if (x.scalar_type() != at::kBFloat16 && x.scalar_type() != at::kFloat) x = x.to(at::kFloat);
  at::Tensor out = at::empty_like(x);
  if (x.scalar_type() == at::kBFloat16) rowsOf<c10::BFloat16>(x, out, fn);
  else rowsOf<float>(x, out, fn);
  return input.scalar_type() == out.scalar_type() ? out : out.to(input.scalar_type());
}

std::vector<float> floatRow(const at::Tensor& t, int64_t width, const char* what) {
  at::Tensor f = t.to(at::kFloat).contiguous().reshape({-1});
  if (f.numel() != width)
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(f.numel()) + " values for rows of " +
                                std::to_string(width));
  return {f.data_ptr<float>(), f.data_ptr<float>() + width};
}

}  // namespace

at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale, float eps) {
  const int64_t width = x.size(-1);
  const std::vector<float> sh = floatRow(shift, width, "shift"), sc = floatRow(scale, width, "scale");
  return perRow(x, [&](float* v, int64_t, int64_t n) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += v[i];
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    double squares = 0;
    for (int64_t i = 0; i < n; ++i) squares += double(v[i] - mean) * double(v[i] - mean);
    const float inv = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i) v[i] = ((v[i] - mean) * inv) * (1.0f + sc[i]) + sh[i];
  });
}

at::Tensor gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) {
  const int64_t width = x.size(-1);
  if (y.sizes() != x.sizes()) throw std::invalid_argument("gated residual: the two streams differ in shape");
  const std::vector<float> g = floatRow(gate, width, "gate");
  const at::Tensor other = y.to(at::kFloat).contiguous();
  const float* yp = other.data_ptr<float>();
  return perRow(x, [&](float* v, int64_t row, int64_t n) {
    const float* yr = yp + row * n;
    for (int64_t i = 0; i < n; ++i) v[i] = v[i] + yr[i] * g[i];
  });
}

at::Tensor geluTanh(const at::Tensor& x) {
  return perRow(x, [](float* v, int64_t, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const float a = v[i];
      v[i] = 0.5f * a * (1.0f + std::tanh(0.7978846f * (a + 0.044715f * a * a * a)));
    }
  });
}

}  // namespace pan2

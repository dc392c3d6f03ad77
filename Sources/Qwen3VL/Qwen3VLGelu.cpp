/*
 * Applies a scalar GELU to a whole tensor. Both public functions pass their formula as a lambda to
 * one template, which splits the flat float32 buffer across threads; elements are independent, so
 * the split does not change the result.
 */
#include "Qwen3VL/Qwen3VLGelu.hpp"

#include <ATen/Parallel.h>

#include <cmath>

namespace qwen3vl {
namespace {

template <typename F>
at::Tensor map(const at::Tensor& y, F&& f) {
  // A strided view is packed first, so that one flat index walks src and dst alike.
  const at::Tensor in = y.to(at::kFloat).contiguous();
  at::Tensor out = at::empty_like(in);
  const float* src = in.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  at::parallel_for(0, in.numel(), 16384, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) dst[i] = f(src[i]);
  });
  return out.to(y.scalar_type());
}

}  // namespace

at::Tensor geluTanh(const at::Tensor& y) {
  return map(y, [](float v) {
    const float inner = 0.7978846f * (v + 0.044715f * (v * v * v));
    return 0.5f * v * (1.0f + std::tanh(inner));
  });
}

at::Tensor geluErf(const at::Tensor& y) {
  return map(y, [](float v) { return 0.5f * v * (1.0f + std::erf(v / 1.4142135f)); });
}

}  // namespace qwen3vl

// The gated activation of a SwiGLU MLP in one pass after ATen's sigmoid: the array chain it
// replaces is nine calls, each costing more than its arithmetic on a decoded token's row.
#include <ATen/Parallel.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/SwiGLU.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

bool floatOrBfloat16(at::ScalarType t) { return t == at::kFloat || t == at::kBFloat16; }

float roundTo(float v, at::ScalarType t) { return t == at::kBFloat16 ? toFloat(c10::BFloat16(v)) : v; }

template <typename Fn>
void byRows(int64_t rows, int64_t n, const Fn& fn) {
  at::parallel_for(0, rows, std::max<int64_t>(1, 32768 / std::max<int64_t>(n, 1)), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) fn(r);
  });
}

template <typename In, typename Out>
void gate(const In* x, const float* sig, Out* y, int64_t rows, int64_t n, std::optional<at::ScalarType> rounding) {
  byRows(rows, n, [&](int64_t r) {
    const In* g = x + r * 2 * n;
    const In* u = g + n;
    const float* sg = sig + r * n;
    Out* yr = y + r * n;
    for (int64_t i = 0; i < n; ++i) {
      float s = toFloat(g[i]) * sg[i];
      if (rounding) s = roundTo(s, *rounding);
      yr[i] = fromFloat<Out>(s * toFloat(u[i]));
    }
  });
}

template <typename In>
void widenGate(const In* x, float* g, int64_t rows, int64_t n) {
  byRows(rows, n, [&](int64_t r) {
    for (int64_t i = 0; i < n; ++i) g[r * n + i] = toFloat(x[r * 2 * n + i]);
  });
}

template <typename In>
at::Tensor run(const at::Tensor& src, at::ScalarType out, std::optional<at::ScalarType> rounding) {
  const int64_t last = src.size(-1), n = last / 2, rows = last == 0 ? 0 : src.numel() / last;
  std::vector<int64_t> shape = src.sizes().vec();
  shape.back() = n;
  const In* x = src.data_ptr<In>();
  // Same element count and layout as the chain's widened gate, so ATen takes the same vector
  // and scalar steps of its sigmoid over it.
  at::Tensor sig = at::empty(shape, at::kFloat);
  widenGate(x, sig.data_ptr<float>(), rows, n);
  sig.sigmoid_();
  at::Tensor y = at::empty(shape, at::TensorOptions().dtype(out));
  if (out == at::kFloat) {
    gate(x, sig.data_ptr<float>(), y.data_ptr<float>(), rows, n, rounding);
  } else {
    gate(x, sig.data_ptr<float>(), y.data_ptr<c10::BFloat16>(), rows, n, rounding);
  }
  return y;
}

}  // namespace

at::Tensor swiGLU(const at::Tensor& gateUp, at::ScalarType out, std::optional<at::ScalarType> siluRounding) {
  if (gateUp.dim() == 0 || gateUp.size(-1) % 2 != 0)
    throw std::invalid_argument("swiGLU: input " + shapeText(gateUp) + " has no even last axis");
  if (!floatOrBfloat16(gateUp.scalar_type()) || !floatOrBfloat16(out) ||
      (siluRounding && !floatOrBfloat16(*siluRounding)))
    throw std::invalid_argument("swiGLU: only float32 and bfloat16 are taken");
  const at::Tensor src = gateUp.contiguous();
  if (src.scalar_type() == at::kFloat) return run<float>(src, out, siluRounding);
  return run<c10::BFloat16>(src, out, siluRounding);
}

}  // namespace core

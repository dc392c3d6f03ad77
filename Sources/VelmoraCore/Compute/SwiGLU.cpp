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
#include "VelmoraCore/Compute/Sigmoid.hpp"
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

// The gated value of one position from its gate g, the gate's sigmoid and its up u.
template <typename In, typename Out>
Out gated(In g, float sig, In u, std::optional<at::ScalarType> rounding) {
  float s = toFloat(g) * sig;
  if (rounding) s = roundTo(s, *rounding);
  return fromFloat<Out>(s * toFloat(u));
}

template <typename In, typename Out>
void gate(const In* x, const float* sig, Out* y, int64_t rows, int64_t n, std::optional<at::ScalarType> rounding) {
  byRows(rows, n, [&](int64_t r) {
    const In* g = x + r * 2 * n;
    const In* u = g + n;
    const float* sg = sig + r * n;
    Out* yr = y + r * n;
    for (int64_t i = 0; i < n; ++i) yr[i] = gated<In, Out>(g[i], sg[i], u[i], rounding);
  });
}

template <typename In>
void widenGate(const In* x, float* g, int64_t rows, int64_t n) {
  byRows(rows, n, [&](int64_t r) {
    for (int64_t i = 0; i < n; ++i) g[r * n + i] = toFloat(x[r * 2 * n + i]);
  });
}

// Widens, takes the sigmoid of and gates the flat positions [begin, end) of the [rows, n] output.
template <typename In, typename Out>
void gateSpan(const In* x, float* sig, Out* y, int64_t n, int64_t begin, int64_t end,
              std::optional<at::ScalarType> rounding) {
  // fn(p, g, u) for each position p in [begin, end) with its gate g and up u.
  auto each = [&](const auto& fn) {
    for (int64_t p = begin; p < end;) {
      const int64_t r = p / n, i0 = p % n, stop = std::min(end, p + n - i0);
      const In* g = x + r * 2 * n - r * n;
      for (; p < stop; ++p) fn(p, g[p], g[p + n]);
    }
  };
  each([&](int64_t p, In g, In) { sig[p] = toFloat(g); });
  sigmoidInPlace(sig + begin, end - begin);
  each([&](int64_t p, In g, In u) { y[p] = gated<In, Out>(g, sig[p], u, rounding); });
}

// Positions per thread's span when ATen would take the sigmoid on one thread: a multiple of two
// vectors at any width, so that every span runs the same vector and scalar steps on the same
// positions as the one call over the whole array.
constexpr int64_t kSpanUnit = 64;

template <typename In, typename Out>
void gateAll(const In* x, float* sig, Out* y, int64_t rows, int64_t n, std::optional<at::ScalarType> rounding) {
  const int64_t total = rows * n;
  const int64_t threads = std::max(1, at::get_num_threads());
  const int64_t span = (total / threads + kSpanUnit - 1) / kSpanUnit * kSpanUnit;
  if (total >= at::internal::GRAIN_SIZE || threads == 1 || span < 4 * kSpanUnit) {
    // Larger arrays keep ATen's own split of the sigmoid; one call's worth takes the same loop
    // as the spans, so that the thread count never changes a bit.
    widenGate(x, sig, rows, n);
    if (total < at::internal::GRAIN_SIZE) sigmoidInPlace(sig, total);
    else at::from_blob(sig, {total}, at::kFloat).sigmoid_();
    gate(x, sig, y, rows, n, rounding);
    return;
  }
  const int64_t spans = (total + span - 1) / span;
  at::parallel_for(0, spans, 1, [&](int64_t begin, int64_t end) {
    for (int64_t c = begin; c < end; ++c) gateSpan(x, sig, y, n, c * span, std::min(total, (c + 1) * span), rounding);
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
  at::Tensor y = at::empty(shape, at::TensorOptions().dtype(out));
  if (out == at::kFloat) {
    gateAll(x, sig.data_ptr<float>(), y.data_ptr<float>(), rows, n, rounding);
  } else {
    gateAll(x, sig.data_ptr<float>(), y.data_ptr<c10::BFloat16>(), rows, n, rounding);
  }
  return y;
}

}  // namespace

namespace detail {

bool swiGLUGatesByPieces(int64_t rows, int64_t n) {
  return rows * n < at::internal::GRAIN_SIZE && n % kSigmoidVectorStep == 0;
}

void swiGLUPiece(const c10::BFloat16* gate, const c10::BFloat16* up, int64_t n, bool roundSilu, float* sig,
                 c10::BFloat16* out) {
  for (int64_t i = 0; i < n; ++i) sig[i] = toFloat(gate[i]);
  sigmoidInPlace(sig, n);
  const std::optional<at::ScalarType> rounding = roundSilu ? std::optional(at::kBFloat16) : std::nullopt;
  for (int64_t i = 0; i < n; ++i) out[i] = gated<c10::BFloat16, c10::BFloat16>(gate[i], sig[i], up[i], rounding);
}

}  // namespace detail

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

/*
 * Implements the transformer's modulation, gated addition, SwiGLU, and query/key/value
 * normalisation with rotary embedding as single passes over rows. The public functions check
 * shapes, then dispatch on the dtype to a template that makes its inputs contiguous and walks raw
 * pointers, with rows shared among threads. bfloat16 rows go to vector kernels when the processor
 * has them; otherwise scalar loops compute in float32 and round back at chosen steps. Where those
 * roundings fall determines the output bits, so they are part of each operation's behaviour.
 * Modulation and gating can also take their rows from a smaller table through an index.
 */
#include "H3/H3FusedOps.hpp"

#include <ATen/Parallel.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "H3/H3FusedRows.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/GatedAddRow.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/NormRows.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using core::detail::fromFloat;
using core::detail::toFloat;

// Rounds a float32 intermediate to T and widens it again, which lets the scalar loops reproduce
// arithmetic that stores every step in T.
template <typename T>
inline float r(float v) {
  return toFloat(fromFloat<T>(v));
}

// a * sigmoid(a) with the sigmoid and the product rounded to T.
template <typename T>
inline float siluEachStep(float a) {
  // For a below about -89 the exponential overflows to infinity, the sigmoid becomes 0 and the
  // product -0, so finite inputs give no NaN here.
  const float sig = r<T>(1.0f / (1.0f + std::exp(-a)));
  return r<T>(a * sig);
}

// Demands identical shapes; without this, the raw pointer loops would read past a smaller operand
// instead of broadcasting it.
void requireRows(const char* op, const at::Tensor& x, const at::Tensor& other) {
  if (x.sizes() != other.sizes())
    throw std::invalid_argument(std::string(op) + ": shapes " + core::shapeText(x) + " and " + core::shapeText(other));
}

// Calls body(row) over the rows of x in chunks the threads claim as they come free; width is x's
// last axis.
template <typename Body>
void forRows(int64_t rows, int64_t width, Body&& body) {
  // Aims at about 65536 values a chunk: a width of 2048 gives 32 rows, and anything wider than
  // 65536 gives one row. The inner max avoids dividing by zero for an empty last axis.
  int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(width, 1));
  core::detail::forRowChunks(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) body(i);
  });
}

// Whether bfloat16 rows take the lane loops.
template <typename T>
bool lanes() {
  return std::is_same_v<T, c10::BFloat16> && fusedrows::available();
}

// Table row of output row i: the index entry, row 0 for a broadcast row, or i itself.
struct RowMap {
  const int32_t* index = nullptr;
  bool broadcast = false;
  int64_t operator()(int64_t i) const { return index ? index[i] : broadcast ? 0 : i; }
};

// An undefined index means the identity map. Otherwise every entry is checked here, before the
// threads start, because the row loops add the mapped offset to a raw pointer with no check of
// their own. The returned map borrows the index's memory, so the tensor must outlive the loop.
RowMap rowMap(const at::Tensor& index, int64_t rows, const at::Tensor& table) {
  if (!index.defined()) return {};
  if (index.scalar_type() != at::kInt || index.numel() != rows)
    throw std::invalid_argument("H3 modulation: row index of " + std::to_string(index.numel()) + " int32 entries for " +
                                std::to_string(rows) + " rows");
  const int32_t* entries = index.data_ptr<int32_t>();
  for (int64_t i = 0; i < rows; ++i)
    if (entries[i] < 0 || entries[i] >= table.size(0))
      throw std::invalid_argument("H3 modulation: row index " + std::to_string(entries[i]) + " outside a table of " +
                                  std::to_string(table.size(0)) + " rows");
  return {entries};
}

// Computes n * (1 + scale) + shift with three roundings to T: after the sum with 1, after the
// product and at the end. In bfloat16 a scale of 0.001953125 is lost in the first step, since the
// spacing just above 1 is 0.0078125, and the row is then only shifted.
template <typename T>
at::Tensor modulate(const at::Tensor& n, const at::Tensor& scale, const at::Tensor& shift, const at::Tensor& index) {
  const int64_t width = n.size(-1), rows = n.numel() / width;
  at::Tensor x = n.contiguous(), sc = scale.contiguous(), sh = shift.contiguous();
  at::Tensor out = at::empty_like(x);
  // One map serves both tables, so shift must have as many rows as scale.
  RowMap map = rowMap(index, rows, sc);
  const T *px = x.data_ptr<T>(), *ps = sc.data_ptr<T>(), *pt = sh.data_ptr<T>();
  T* po = out.data_ptr<T>();
  const bool vector = lanes<T>();
  forRows(rows, width, [&](int64_t i) {
    const T* a = px + i * width;
    const T* s = ps + map(i) * width;
    const T* t = pt + map(i) * width;
    T* o = po + i * width;
    // The kernel takes bfloat16 pointers, so the branch must not be compiled for other types. Its
    // return leaves the lambda and ends this row only.
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      if (vector) return fusedrows::modulate(a, s, t, o, width);
    }
    for (int64_t j = 0; j < width; ++j) {
      float one = r<T>(1.0f + toFloat(s[j]));
      o[j] = fromFloat<T>(r<T>(toFloat(a[j]) * one) + toFloat(t[j]));
    }
  });
  return out;
}

// Computes x + y * gate with the product kept in float32 and one rounding at the end, unlike the
// modulation, which rounds its product first.
template <typename T>
at::Tensor gatedAdd(const at::Tensor& x_, const at::Tensor& y_, const at::Tensor& gate, RowMap map) {
  const int64_t width = x_.size(-1), rows = x_.numel() / width;
  // y and the gate are converted to x's dtype before the product, so wider values from the indexed
  // overload lose their extra precision here. When the types already match, the conversion changes
  // nothing.
  at::Tensor x = x_.contiguous(), y = y_.to(x_.scalar_type()).contiguous(), g = gate.to(x_.scalar_type()).contiguous();
  at::Tensor out = at::empty_like(x);
  const T *px = x.data_ptr<T>(), *py = y.data_ptr<T>(), *pg = g.data_ptr<T>();
  T* po = out.data_ptr<T>();
  // The core's gated row has sixteen lanes only.
  const bool vector = lanes<T>(), wide = core::avx512::supported();
  forRows(rows, width, [&](int64_t i) {
    const T* a = px + i * width;
    const T* b = py + i * width;
    const T* c = pg + map(i) * width;
    T* o = po + i * width;
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      if (vector && wide) return core::detail::gatedAddRow(a, b, c, o, width);
    }
    for (int64_t j = 0; j < width; ++j) {
      // The product is deliberately not passed through r: rounding it to T would change the low
      // bits of the sum.
      float p = toFloat(b[j]) * toFloat(c[j]);
      o[j] = fromFloat<T>(toFloat(a[j]) + p);
    }
  });
  return out;
}

// The bfloat16 bits of a * sigmoid(a), each step rounded, for every bfloat16 a.
const uint16_t* siluTable() {
  // A bfloat16 has only 65536 bit patterns, so each result is computed once and then looked up by
  // the input's bits. For a = 1 (0x3F80) the sigmoid 0.73106 rounds to 0.73046875, and the entry
  // is 0x3F3B. The static is built on first use, and its initialisation is thread-safe by the
  // language rules.
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65537, 0);
    for (uint32_t bits = 0; bits < 65536; ++bits) {
      c10::BFloat16 a;
      a.x = static_cast<uint16_t>(bits);
      t[bits] = fromFloat<c10::BFloat16>(siluEachStep<c10::BFloat16>(toFloat(a))).x;
    }
    return t;
  }();
  return table.data();
}

// The first half of the last axis is the gate and the second half the value it multiplies: in a
// row of 8, values 0 to 3 pass through silu and multiply values 4 to 7, leaving 4 outputs. The
// scalar loop rounds the sigmoid, the silu and the final product separately.
template <typename T>
at::Tensor swiglu(const at::Tensor& h_) {
  at::Tensor h = h_.contiguous();
  const int64_t full = h.size(-1), width = full / 2, rows = h.numel() / full;
  auto sizes = h.sizes().vec();
  sizes.back() = width;
  at::Tensor out = at::empty(sizes, h.options());
  const T* ph = h.data_ptr<T>();
  T* po = out.data_ptr<T>();
  const bool vector = lanes<T>();
  // Fetched before the rows are shared out, so the table is built on the calling thread, and only
  // if the vector kernel will read it.
  const uint16_t* table = vector ? siluTable() : nullptr;
  // The grain is based on the full input width, since each row reads twice as many values as it
  // writes.
  forRows(rows, full, [&](int64_t i) {
    const T* a = ph + i * full;
    const T* b = a + width;
    T* o = po + i * width;
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      if (vector) return fusedrows::swiglu(a, b, table, o, width);
    }
    for (int64_t j = 0; j < width; ++j) o[j] = fromFloat<T>(siluEachStep<T>(toFloat(a[j])) * toFloat(b[j]));
  });
  return out;
}

// silu(a) * b as ATen's chain computes it: ATen's silu over the gate half (its own vector and
// scalar steps), then the product rounded once; float16 in float32 with one rounding at the end.
template <typename T>
at::Tensor swigluAfterSilu(const at::Tensor& h) {
  const int64_t width = h.size(-1) / 2;
  const at::Tensor a = h.narrow(-1, 0, width), b = h.narrow(-1, width, width).contiguous();
  // The halves are strided views of h, and the flat loop below needs both packed. With h of [2,
  // 8], element 4 of s and of b is then the first value of row 1 in each half.
  const at::Tensor s = (std::is_same_v<T, c10::Half> ? at::silu(a.to(at::kFloat)) : at::silu(a)).contiguous();
  at::Tensor out = at::empty(b.sizes(), h.options());
  const int64_t n = out.numel();
  // For float16 the silu stays in float32, so the pointer type has to follow that choice; reading
  // it as T would misinterpret the buffer.
  const auto* ps = s.data_ptr<std::conditional_t<std::is_same_v<T, c10::Half>, float, T>>();
  const T* pb = b.data_ptr<T>();
  T* po = out.data_ptr<T>();
  at::parallel_for(0, n, 1 << 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) po[i] = fromFloat<T>(toFloat(ps[i]) * toFloat(pb[i]));
  });
  return out;
}

// One head's row of the rotation.
template <typename T>
void ropeRow(const T* a, const T* cr, const T* sr, T* o, int64_t half, int64_t d) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    if (lanes<T>()) return fusedrows::rope(a, cr, sr, o, half, d);
  }
  for (int64_t j = 0; j < half; ++j) {
    // Both inputs of the pair are read before either output is written.
    float x1 = toFloat(a[j]), x2 = toFloat(a[j + half]), cv = toFloat(cr[j]), sv = toFloat(sr[j]);
    o[j] = fromFloat<T>(r<T>(x1 * cv) - r<T>(x2 * sv));
    o[j + half] = fromFloat<T>(r<T>(x2 * cv) + r<T>(x1 * sv));
  }
  for (int64_t j = 2 * half; j < d; ++j) o[j] = a[j];
}

template <typename T>
at::Tensor rope(const at::Tensor& x_, const at::Tensor& cos_, const at::Tensor& sin_) {
  at::Tensor x = x_.contiguous();
  at::Tensor c = cos_.to(x.scalar_type()).contiguous(), s = sin_.to(x.scalar_type()).contiguous();
  const int64_t rows = x.size(0), heads = x.size(1), d = x.size(2), half = c.size(-1);
  // The tables hold one row per row of x, shared by all its heads. 2 * half may be smaller than d
  // but not larger, or the pairs would run into the next head.
  if (c.size(0) != rows || s.sizes() != c.sizes() || 2 * half > d)
    throw std::invalid_argument("H3 rope: tables " + core::shapeText(c) + " for rows " + core::shapeText(x));
  at::Tensor out = at::empty_like(x);
  const T *px = x.data_ptr<T>(), *pc = c.data_ptr<T>(), *ps = s.data_ptr<T>();
  T* po = out.data_ptr<T>();
  // A work item is a row with all its heads, so the grain counts heads * d values.
  forRows(rows, heads * d, [&](int64_t i) {
    for (int64_t h = 0; h < heads; ++h)
      ropeRow(px + (i * heads + h) * d, pc + i * half, ps + i * half, po + (i * heads + h) * d, half, d);
  });
  return out;
}

// Passes f a default-constructed value whose type alone matters: the callers read it with decltype
// to choose the template instance. float16 is accepted only when half is set, and otherwise falls
// through to the error.
template <typename F>
at::Tensor dispatch(const char* op, const at::Tensor& x, F&& f, bool half = false) {
  switch (x.scalar_type()) {
    case at::kBFloat16: return f(c10::BFloat16{});
    case at::kFloat: return f(float{});
    case at::kHalf:
      if (half) return f(c10::Half{});
      [[fallthrough]];
    default: throw std::invalid_argument(std::string(op) + ": unsupported dtype");
  }
}

}  // namespace

at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scale, const at::Tensor& shift) {
  requireRows("fusedModulate", n, scale);
  requireRows("fusedModulate", n, shift);
  // Mixed dtypes go to ATen's own arithmetic and its type promotion, so the result can have a
  // wider dtype than n. Only matching dtypes reach the row loop, where float16 is refused.
  if (scale.scalar_type() != n.scalar_type() || shift.scalar_type() != n.scalar_type())
    return n * (1 + scale) + shift;
  return dispatch("fusedModulate", n, [&](auto t) { return modulate<decltype(t)>(n, scale, shift, {}); });
}

at::Tensor fusedModulate(const at::Tensor& n, const at::Tensor& scaleTable, const at::Tensor& shiftTable,
                         const at::Tensor& index) {
  // Here the tables are converted to n's dtype, so the result keeps that dtype, unlike the
  // overload without an index.
  at::Tensor sc = scaleTable.to(n.scalar_type()), sh = shiftTable.to(n.scalar_type());
  return dispatch("fusedModulate", n, [&](auto t) { return modulate<decltype(t)>(n, sc, sh, index); });
}

at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) {
  requireRows("fusedGatedAdd", x, y);
  // A one-dimensional gate as long as x's last axis applies to every row, through a map that
  // always returns row 0. Any other gate must have exactly the shape of x.
  const bool broadcast = gate.dim() == 1 && x.dim() > 1 && gate.size(0) == x.size(-1);
  if (!broadcast) requireRows("fusedGatedAdd", x, gate);
  // Mixed dtypes are combined in float32 and rounded once to x's dtype, so y and the gate keep
  // their float32 precision through the product.
  if (y.scalar_type() != x.scalar_type() || gate.scalar_type() != x.scalar_type())
    return (x.to(at::kFloat) + y.to(at::kFloat) * gate.to(at::kFloat)).to(x.scalar_type());
  return dispatch(
      "fusedGatedAdd", x, [&](auto t) { return gatedAdd<decltype(t)>(x, y, gate, RowMap{nullptr, broadcast}); }, true);
}

at::Tensor fusedGatedAdd(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gateTable,
                         const at::Tensor& index) {
  requireRows("fusedGatedAdd", x, y);
  const int64_t rows = x.numel() / x.size(-1);
  return dispatch(
      "fusedGatedAdd", x,
      [&](auto t) { return gatedAdd<decltype(t)>(x, y, gateTable, rowMap(index, rows, gateTable)); }, true);
}

at::Tensor fusedSwiGLU(const at::Tensor& h, SwiGLURounding rounding) {
  // An odd axis has no equal halves. A scalar tensor is caught first, because it has no last axis
  // to ask the size of.
  if (h.dim() == 0 || h.size(-1) % 2) throw std::invalid_argument("fusedSwiGLU: odd last axis " + core::shapeText(h));
  // The silu rounding also accepts float16; the stepwise one takes bfloat16 and float32 only.
  if (rounding == SwiGLURounding::silu)
    return dispatch("fusedSwiGLU", h, [&](auto t) { return swigluAfterSilu<decltype(t)>(h); }, true);
  return dispatch("fusedSwiGLU", h, [&](auto t) { return swiglu<decltype(t)>(h); });
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> fusedQKV(const at::Tensor& y, const at::Tensor& qNorm,
                                                        const at::Tensor& kNorm) {
  // Axis 1 of y holds queries, keys and values at 0, 1 and 2. Only the first two are normalised;
  // the values are just made contiguous.
  at::Tensor q = core::rmsNorm(y.select(1, 0), qNorm, 1e-5f);
  at::Tensor k = core::rmsNorm(y.select(1, 1), kNorm, 1e-5f);
  return {q, k, y.select(1, 2).contiguous()};
}

std::pair<at::Tensor, at::Tensor> compiledRope(const at::Tensor& q, const at::Tensor& k, const at::Tensor& cos,
                                               const at::Tensor& sin) {
  auto one = [&](const at::Tensor& x) {
    return dispatch("compiledRope", x, [&](auto t) { return rope<decltype(t)>(x, cos, sin); });
  };
  return {one(q), one(k)};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> fusedQKVRope(const at::Tensor& y, const at::Tensor& qNorm,
                                                            const at::Tensor& kNorm, const at::Tensor& cos,
                                                            const at::Tensor& sin) {
  // The single pass below assumes bfloat16 laid out as [rows, 3, heads, d]. Anything else takes
  // the two separate steps, normalisation and then rotation.
  if (y.scalar_type() != at::kBFloat16 || y.dim() != 4 || y.size(1) != 3) {
    auto [q, k, v] = fusedQKV(y, qNorm, kNorm);
    std::tie(q, k) = compiledRope(q, k, cos, sin);
    return {q, k, v};
  }
  using T = c10::BFloat16;
  const at::Tensor src = y.contiguous();
  const int64_t rows = src.size(0), heads = src.size(2), d = src.size(3);
  const at::Tensor c = cos.to(at::kBFloat16).contiguous(), s = sin.to(at::kBFloat16).contiguous();
  const int64_t half = c.size(-1);
  if (c.size(0) != rows || s.sizes() != c.sizes() || 2 * half > d)
    throw std::invalid_argument("H3 rope: tables " + core::shapeText(c) + " for rows " + core::shapeText(y));
  const at::Tensor qw = core::contiguousAs(qNorm.reshape({-1}), at::kFloat), kw = core::contiguousAs(kNorm.reshape({-1}), at::kFloat);
  // The row kernel gets d and a bare pointer to the weights, so their length has to be settled
  // beforehand.
  if (qw.numel() != d || kw.numel() != d)
    throw std::invalid_argument("fusedQKV: norm weights of " + std::to_string(qw.numel()) + " and " +
                                std::to_string(kw.numel()) + " values for heads of " + std::to_string(d));
  at::Tensor q = at::empty({rows, heads, d}, src.options()), k = at::empty_like(q), v = at::empty_like(q);
  const T* py = src.data_ptr<T>();
  const T *pc = c.data_ptr<T>(), *ps = s.data_ptr<T>();
  const float *pq = qw.data_ptr<float>(), *pk = kw.data_ptr<float>();
  T *oq = q.data_ptr<T>(), *ok = k.data_ptr<T>(), *ov = v.data_ptr<T>();
  forRows(rows, 3 * heads * d, [&](int64_t i) {
    // The scratch row is local to the lambda, so threads never share it. Heads of up to 256 values
    // use the stack; wider ones allocate a vector for each row.
    T small[256];
    std::vector<T> big(d > 256 ? static_cast<size_t>(d) : 0);
    T* normed = d > 256 ? big.data() : small;
    for (int64_t h = 0; h < heads; ++h) {
      const int64_t at = (i * heads + h) * d;
      // Normalises into bfloat16 scratch and rotates from there into the output. The offset
      // follows the layout: with 32 heads of 64 values, row 1 and head 2 find their query at ((1 *
      // 3) * 32 + 2) * 64 = 6272 and their key 2048 further on, at 8320, while all three outputs
      // go to (32 + 2) * 64 = 2176.
      core::detail::rmsNormRow(py + ((i * 3) * heads + h) * d, normed, pq, d, 1e-5f);
      ropeRow(normed, pc + i * half, ps + i * half, oq + at, half, d);
      core::detail::rmsNormRow(py + ((i * 3 + 1) * heads + h) * d, normed, pk, d, 1e-5f);
      ropeRow(normed, pc + i * half, ps + i * half, ok + at, half, d);
      std::copy_n(py + ((i * 3 + 2) * heads + h) * d, d, ov + at);
    }
  });
  return {q, k, v};
}

}  // namespace h3

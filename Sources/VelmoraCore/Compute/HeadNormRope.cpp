// Query/key head norms and rotary positions of a few decoded rows in one pass: as separate array
// operations they are a dozen calls per layer on a few thousand values each.
#include <ATen/Parallel.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/HeadNormRope.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/NormRows.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("rmsNormRope: " + what); }

// Where head row r of a part lies in x and goes in out, and its position.
template <typename T>
struct RowPlace {
  const T* x;
  T* out;
  int64_t position;
};

template <typename T>
RowPlace<T> placeOf(const HeadNormRope& p, int64_t r) {
  const at::Tensor& x = p.x;
  const at::Tensor& out = p.out;
  const int64_t t = x.size(1), h = x.size(2);
  const int64_t bi = r / (t * h), ti = r / h % t, hi = r % h;
  return {static_cast<const T*>(x.data_ptr()) + bi * x.stride(0) + ti * x.stride(1) + hi * x.stride(2),
          static_cast<T*>(out.data_ptr()) + bi * out.stride(0) + hi * out.stride(1) + ti * out.stride(2), ti};
}

// One head row, normalised then rotated by the angles of its position: each product and sum
// rounds on its own, as the array chain's do: x1 c - x2 s and x2 c + x1 s. A part that does not
// normRotate is copied.
template <typename T>
void normRotateRow(const HeadNormRope& p, const float* w, int64_t r, float eps, const float* cos, const float* sin,
                   std::vector<T>& scratch) {
  const int64_t d = p.x.size(3), half = d / 2;
  const RowPlace<T> place = placeOf<T>(p, r);
  if (!p.normRotate) {
    std::copy(place.x, place.x + d, place.out);
    return;
  }
  scratch.resize(static_cast<size_t>(d));
  T* normed = scratch.data();
  detail::rmsNormRow(place.x, normed, w, d, eps);
  T* y = place.out;
  const float* c = cos + place.position * half;
  const float* s = sin + place.position * half;
  for (int64_t i = 0; i < half; ++i) {
    const float x1 = toFloat(normed[i]), x2 = toFloat(normed[i + half]);
    const float a = x1 * c[i], bb = x2 * s[i], e = x2 * c[i], f = x1 * s[i];
    y[i] = fromFloat<T>(a - bb);
    y[i + half] = fromFloat<T>(e + f);
  }
}

void check(const HeadNormRope& p, const at::Tensor& cos, const at::Tensor& sin) {
  const at::Tensor& x = p.x;
  const at::Tensor& out = p.out;
  if (x.dim() != 4 || out.dim() != 4) fail("x " + shapeText(x) + " and out " + shapeText(out) + " need four axes");
  const int64_t b = x.size(0), t = x.size(1), h = x.size(2), d = x.size(3);
  if (out.size(0) != b || out.size(1) != h || out.size(2) != t || out.size(3) != d)
    fail("out " + shapeText(out) + " is not x " + shapeText(x) + " with its second and third axes swapped");
  if (d % 2 != 0) fail("odd head width " + std::to_string(d));
  if (x.stride(3) != 1 || out.stride(3) != 1) fail("x and out need a contiguous last axis");
  if (x.scalar_type() != out.scalar_type() || (x.scalar_type() != at::kFloat && x.scalar_type() != at::kBFloat16))
    fail("x and out must both be float32 or bfloat16");
  if (cos.dim() != 2 || cos.sizes() != sin.sizes() || cos.size(0) != t || cos.size(1) != d / 2)
    fail("tables " + shapeText(cos) + " and " + shapeText(sin) + " for " + std::to_string(t) + " positions of " +
         std::to_string(d / 2) + " angles");
  if (p.normRotate && p.weight.defined() && p.weight.numel() != d)
    fail("weight has " + std::to_string(p.weight.numel()) + " values for a head width of " + std::to_string(d));
}

}  // namespace

void rmsNormRopeInto(const at::Tensor& x, const at::Tensor& weight, float eps, const at::Tensor& cos,
                     const at::Tensor& sin, const at::Tensor& out) {
  rmsNormRopeInto({HeadNormRope{x, weight, out}}, eps, cos, sin);
}

void rmsNormRopeInto(const std::vector<HeadNormRope>& parts, float eps, const at::Tensor& cos, const at::Tensor& sin) {
  for (const auto& p : parts) check(p, cos, sin);
  const at::Tensor c = contiguousAs(cos, at::kFloat), s = contiguousAs(sin, at::kFloat);
  std::vector<at::Tensor> weights;
  std::vector<int64_t> firstRows{0};
  int64_t width = 1;
  for (const auto& p : parts) {
    const int64_t d = p.x.size(3);
    const bool weighted = p.normRotate && p.weight.defined();
    weights.push_back(weighted ? contiguousAs(p.weight.dim() == 1 ? p.weight : p.weight.reshape({d}), at::kFloat)
                               : at::Tensor());
    firstRows.push_back(firstRows.back() + p.x.size(0) * p.x.size(1) * p.x.size(2));
    width = std::max(width, d);
  }
  // A decoded token's 64 query heads of 128 take 30 us on one thread: eight heads a thread, the
  // queries' and the keys' rows in one pass.
  at::parallel_for(0, firstRows.back(), std::max<int64_t>(1, 1024 / width), [&](int64_t begin, int64_t end) {
    std::vector<float> floats;
    std::vector<c10::BFloat16> bfloats;
    for (int64_t r = begin; r < end; ++r) {
      const auto after = std::upper_bound(firstRows.begin(), firstRows.end(), r);
      const size_t k = static_cast<size_t>(after - firstRows.begin() - 1);
      const float* w = weights[k].defined() ? weights[k].data_ptr<float>() : nullptr;
      if (parts[k].x.scalar_type() == at::kFloat) {
        normRotateRow(parts[k], w, r - firstRows[k], eps, c.data_ptr<float>(), s.data_ptr<float>(), floats);
      } else {
        normRotateRow(parts[k], w, r - firstRows[k], eps, c.data_ptr<float>(), s.data_ptr<float>(), bfloats);
      }
    }
  });
}

}  // namespace core

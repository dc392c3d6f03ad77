// Query/key head norms and rotary positions of a few decoded rows in one pass: as separate array
// operations they are a dozen calls per layer on a few thousand values each.
#include <ATen/Parallel.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/HeadNormRope.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/NormRows.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core {
namespace {

using detail::fromFloat;
using detail::toFloat;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("rmsNormRope: " + what); }

// Each product and sum rounds on its own, as the array chain's do: x1 c - x2 s and x2 c + x1 s.
template <typename T>
void normRotate(const at::Tensor& x, const float* w, float eps, const float* cos, const float* sin,
                const at::Tensor& out) {
  const int64_t b = x.size(0), t = x.size(1), h = x.size(2), d = x.size(3), half = d / 2;
  const T* xp = static_cast<const T*>(x.data_ptr());
  T* op = static_cast<T*>(out.data_ptr());
  const int64_t rows = b * t * h;
  // A decoded token's 64 query heads of 128 take 30 us on one thread: eight heads a thread.
  at::parallel_for(0, rows, std::max<int64_t>(1, 1024 / d), [&](int64_t begin, int64_t end) {
    std::vector<T> normed(static_cast<size_t>(d));
    for (int64_t r = begin; r < end; ++r) {
      const int64_t bi = r / (t * h), ti = r / h % t, hi = r % h;
      detail::rmsNormRow(xp + bi * x.stride(0) + ti * x.stride(1) + hi * x.stride(2), normed.data(), w, d, eps);
      T* y = op + bi * out.stride(0) + hi * out.stride(1) + ti * out.stride(2);
      const float* c = cos + ti * half;
      const float* s = sin + ti * half;
      for (int64_t i = 0; i < half; ++i) {
        const float x1 = toFloat(normed[i]), x2 = toFloat(normed[i + half]);
        const float a = x1 * c[i], bb = x2 * s[i], e = x2 * c[i], f = x1 * s[i];
        y[i] = fromFloat<T>(a - bb);
        y[i + half] = fromFloat<T>(e + f);
      }
    }
  });
}

}  // namespace

void rmsNormRopeInto(const at::Tensor& x, const at::Tensor& weight, float eps, const at::Tensor& cos,
                     const at::Tensor& sin, const at::Tensor& out) {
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
  if (weight.defined() && weight.numel() != d)
    fail("weight has " + std::to_string(weight.numel()) + " values for a head width of " + std::to_string(d));
  const at::Tensor c = cos.to(at::kFloat).contiguous(), s = sin.to(at::kFloat).contiguous();
  const at::Tensor w = weight.defined() ? weight.reshape({d}).to(at::kFloat).contiguous() : at::Tensor();
  const float* wp = w.defined() ? w.data_ptr<float>() : nullptr;
  if (x.scalar_type() == at::kFloat) {
    normRotate<float>(x, wp, eps, c.data_ptr<float>(), s.data_ptr<float>(), out);
  } else {
    normRotate<c10::BFloat16>(x, wp, eps, c.data_ptr<float>(), s.data_ptr<float>(), out);
  }
}

}  // namespace core

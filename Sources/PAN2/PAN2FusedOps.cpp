/*
 * Computes normalisation, modulation, gating and head reordering row by row over raw tensor
 * memory, spread across threads. modulate and gatedResidual hand a per-row function to perRow,
 * which widens each row to float32 and rounds it back once at the end. normHeadsInto and
 * splitHeadsInto turn token-major rows into a slice of a larger head-major tensor, and joinHeads
 * reverses that layout. Since everything works through pointers, shapes are checked and inputs
 * made contiguous before the loops start.
 */
#include "PAN2/PAN2FusedOps.hpp"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace pan2 {
namespace {

// Rows of the last axis, each handled by one call of fn(in row, out row, width) on float32 copies.
template <typename T, typename Fn>
void rowsOf(const at::Tensor& x, at::Tensor& out, Fn fn) {
  // A width of 0 would divide by zero; with the divisor held at 1, numel 0 gives 0 rows and the
  // loop does nothing.
  const int64_t width = x.size(-1), rows = x.numel() / std::max<int64_t>(width, 1);
  const T* in = x.data_ptr<T>();
  T* o = out.data_ptr<T>();
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    // One buffer per chunk, because fn changes it in place and chunks run on different threads.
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

// Applies fn to each row and returns a new tensor in the input's type; the input itself is not
// written. bfloat16 and float32 are read directly, while another type such as half goes through a
// float32 copy and is converted back at the end.
template <typename Fn>
at::Tensor perRow(const at::Tensor& input, Fn fn) {
  at::Tensor x = input.contiguous();
  if (x.scalar_type() != at::kBFloat16 && x.scalar_type() != at::kFloat) x = x.to(at::kFloat);
  at::Tensor out = at::empty_like(x);
  if (x.scalar_type() == at::kBFloat16) rowsOf<c10::BFloat16>(x, out, fn);
  else rowsOf<float>(x, out, fn);
  return input.scalar_type() == out.scalar_type() ? out : out.to(input.scalar_type());
}

// Flattens first, so a [1, width] tensor is accepted like a plain row; only the number of values
// counts. The returned vector is a copy and does not depend on the tensor staying alive.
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
    // The variance divides by n, not n - 1, and eps keeps a constant row from dividing by zero.
    // For the row 1, 3 the mean is 2 and the variance 1, so with a tiny eps it becomes about -1,
    // 1; scale 1 and shift 0.5 then give -1.5, 2.5.
    const float inv = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i) v[i] = ((v[i] - mean) * inv) * (1.0f + sc[i]) + sh[i];
  });
}

at::Tensor gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) {
  const int64_t width = x.size(-1);
  // The loop finds y's row by x's row index and width, so unequal shapes would read the wrong
  // values or run past the buffer.
  if (y.sizes() != x.sizes()) throw std::invalid_argument("gated residual: the two streams differ in shape");
  const std::vector<float> g = floatRow(gate, width, "gate");
  const at::Tensor other = y.to(at::kFloat).contiguous();
  const float* yp = other.data_ptr<float>();
  return perRow(x, [&](float* v, int64_t row, int64_t n) {
    const float* yr = yp + row * n;
    for (int64_t i = 0; i < n; ++i) v[i] = v[i] + yr[i] * g[i];
  });
}

namespace {

// The sum of squares in the order core::rmsNorm adds it: 64 partial sums (value j of each block of
// 64 into sum j), combined as (s[j] + s[16 + j]) + (s[32 + j] + s[48 + j]) lane by lane, then the
// rest in order.
float sumOfSquares(const float* x, int64_t d) {
  // Float addition depends on its order, so regrouping these sums could change the last bits. With
  // d 100, the first 64 values go through acc and the other 36 are added one by one; below 64 only
  // that last loop contributes.
  float acc[64] = {};
  const int64_t whole = d / 64 * 64;
  for (int64_t i = 0; i < whole; i += 64)
    for (int j = 0; j < 64; ++j) acc[j] += x[i + j] * x[i + j];
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) sum += (acc[j] + acc[16 + j]) + (acc[32 + j] + acc[48 + j]);
  for (int64_t i = whole; i < d; ++i) sum += x[i] * x[i];
  return sum;
}

float widen(c10::BFloat16 v) { return static_cast<float>(v); }
// Rounds to bfloat16 precision but hands back a float, so the next operation starts from the
// rounded value.
float bf16(float v) { return static_cast<float>(c10::BFloat16(v)); }

// The head writers index out by raw pointer, so this check is what keeps them inside it: n rows
// from row0 must end within out's row count. The dimension counts are tested first because the
// size calls after them rely on those axes.
void checkHeads(const at::Tensor& x, const at::Tensor& out, int64_t row0, const char* what) {
  if (x.dim() != 2 || out.dim() != 3 || !out.is_contiguous() || out.scalar_type() != at::kBFloat16 ||
      x.size(1) != out.size(0) * out.size(2) || row0 < 0 || row0 + x.size(0) > out.size(1))
    throw std::invalid_argument(std::string(what) + ": rows " + std::to_string(x.size(0)) + " x " +
                                std::to_string(x.size(-1)) + " at " + std::to_string(row0) +
                                " do not fit the contiguous bfloat16 heads " + std::to_string(out.size(0)) + " x " +
                                std::to_string(out.size(1)) + " x " + std::to_string(out.size(-1)));
}

}  // namespace

void normHeadsInto(const at::Tensor& input, const at::Tensor& weight, float eps, const at::Tensor* cos,
                   const at::Tensor* sin, at::Tensor& out, int64_t row0) {
  checkHeads(input, out, row0, "head norm");
  const at::Tensor x = input.to(at::kBFloat16).contiguous();
  const int64_t n = x.size(0), heads = out.size(0), rows = out.size(1), d = out.size(2), half = d / 2;
  const std::vector<float> w = [&] {
    // The weight passes through bfloat16 before widening, so a float32 weight is multiplied with
    // its rounded value.
    const at::Tensor wb = weight.to(at::kBFloat16).to(at::kFloat).contiguous().reshape({-1});
    if (wb.numel() != d) throw std::invalid_argument("head norm: the weight is not " + std::to_string(d) + " wide");
    return std::vector<float>(wb.data_ptr<float>(), wb.data_ptr<float>() + d);
  }();
  at::Tensor c, s;
  // Only cos is tested, so sin must be given whenever cos is. The pairwise rotation also needs an
  // even d, with one angle per pair and row.
  if (cos) {
    c = cos->to(at::kFloat).contiguous();
    s = sin->to(at::kFloat).contiguous();
    if (d % 2 || c.numel() != n * half || s.numel() != n * half)
      throw std::invalid_argument("head norm: the rotary table has " + std::to_string(c.numel()) + " angles for " +
                                  std::to_string(n) + " rows of " + std::to_string(half));
  }
  const c10::BFloat16* in = x.data_ptr<c10::BFloat16>();
  c10::BFloat16* o = out.data_ptr<c10::BFloat16>();
  const float* cp = c.defined() ? c.data_ptr<float>() : nullptr;
  const float* sp = s.defined() ? s.data_ptr<float>() : nullptr;
  at::parallel_for(0, n, 16, [&](int64_t begin, int64_t end) {
    std::vector<float> v(static_cast<size_t>(d));
    for (int64_t r = begin; r < end; ++r) {
      for (int64_t h = 0; h < heads; ++h) {
        const c10::BFloat16* src = in + (r * heads + h) * d;
        for (int64_t i = 0; i < d; ++i) v[i] = widen(src[i]);
        const float inv = 1.0f / std::sqrt(sumOfSquares(v.data(), d) / static_cast<float>(d) + eps);
        // The two roundings are separate on purpose of the result: the normed value is rounded
        // before the weight multiplies it, and the product is rounded again. Merging them could
        // change the output bits.
        for (int64_t i = 0; i < d; ++i) v[i] = bf16(bf16(v[i] * inv) * w[i]);
        // Head h owns a run of rows in out, offset by row0. With 2 heads and 5 rows, row0 3, r 1
        // and h 1 read from 3 * d and write to 9 * d. Each r and h pair has its own target, so the
        // threads need no lock.
        c10::BFloat16* dst = o + (h * rows + row0 + r) * d;
        if (!cp) {
          for (int64_t i = 0; i < d; ++i) dst[i] = c10::BFloat16(v[i]);
          continue;
        }
        const float* cr = cp + r * half;
        const float* sr = sp + r * half;
        for (int64_t i = 0; i < half; ++i) {
          // Both values are taken before either result is written, as each output needs the pair.
          // The pair 1, 0 with cosine 0 and sine 1 turns into 0, 1.
          const float even = v[2 * i], odd = v[2 * i + 1];
          dst[2 * i] = c10::BFloat16(even * cr[i] - odd * sr[i]);
          dst[2 * i + 1] = c10::BFloat16(even * sr[i] + odd * cr[i]);
        }
      }
    }
  });
}

void splitHeadsInto(const at::Tensor& input, at::Tensor& out, int64_t row0) {
  checkHeads(input, out, row0, "head split");
  const at::Tensor x = input.to(at::kBFloat16).contiguous();
  const int64_t n = x.size(0), heads = out.size(0), rows = out.size(1), d = out.size(2);
  const c10::BFloat16* in = x.data_ptr<c10::BFloat16>();
  c10::BFloat16* o = out.data_ptr<c10::BFloat16>();
  at::parallel_for(0, n, 64, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r)
      for (int64_t h = 0; h < heads; ++h)
        std::memcpy(o + (h * rows + row0 + r) * d, in + (r * heads + h) * d, sizeof(c10::BFloat16) * d);
  });
}

at::Tensor joinHeads(const at::Tensor& input) {
  const at::Tensor x = input.contiguous();
  const int64_t heads = x.size(0), rows = x.size(1), d = x.size(2);
  at::Tensor out = at::empty({rows, heads * d}, x.options());
  const auto* in = static_cast<const char*>(x.data_ptr());
  auto* o = static_cast<char*>(out.data_ptr());
  // Copying by byte count lets the same loop serve whatever element type the input has.
  const int64_t bytes = d * static_cast<int64_t>(x.element_size());
  at::parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r)
      for (int64_t h = 0; h < heads; ++h) std::memcpy(o + (r * heads + h) * bytes, in + (h * rows + r) * bytes, bytes);
  });
  return out;
}

}  // namespace pan2

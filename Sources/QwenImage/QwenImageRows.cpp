/*
 * Works on bfloat16 rows through raw pointers, widening a row to float32, computing in scratch the
 * size of one row and rounding back to bfloat16 at the end. The functions take the same path:
 * check type, shape and layout, return nullopt if anything differs, make the smaller operands
 * contiguous, allocate the output, then share the rows among threads. Threads write disjoint rows
 * and only read the inputs, so no locking is needed. A nullopt tells the caller to run its own
 * chain of array operations.
 */
#include "QwenImage/QwenImageRows.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <vector>

#include "VelmoraCore/Compute/GatedAddRow.hpp"
#include "VelmoraCore/Compute/NormRows.hpp"

namespace qwenimage::rows {
namespace {

// Contiguity matters as much as the type: the loops find row r at pointer + r * width, which is
// wrong for a transposed or sliced view.
bool bfloat16Rows(const at::Tensor& x) {
  return x.scalar_type() == at::kBFloat16 && x.dim() == 2 && x.is_contiguous();
}

// Rows per thread task: blocks of about 16k values.
int64_t rowGrain(int64_t width) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(width, 1)); }

// fn(r) for every row, rows shared by the threads in blocks of rowGrain.
template <typename Fn>
void eachRow(int64_t rows, int64_t width, const Fn& fn) {
  // The grain follows from the width: 4096 values give 16384 / 4096 = 4 rows a block, and a width
  // above 16384 gives the minimum of 1.
  at::parallel_for(0, rows, rowGrain(width), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) fn(r);
  });
}

}  // namespace

std::optional<at::Tensor> modulatedNorm(const at::Tensor& x, const at::Tensor& factor, float eps) {
  // size(-1) throws on a tensor without dimensions, so such an x gets width 0 and is then turned
  // away by the dim() == 2 check.
  const int64_t width = x.dim() ? x.size(-1) : 0;
  if (!bfloat16Rows(x) || factor.scalar_type() != at::kFloat || factor.numel() != width) return std::nullopt;
  const at::Tensor f = factor.contiguous();
  const auto* src = x.data_ptr<c10::BFloat16>();
  const float* fp = f.data_ptr<float>();
  at::Tensor out = at::empty_like(x);
  auto* dst = out.data_ptr<c10::BFloat16>();
  at::parallel_for(0, x.size(0), rowGrain(width), [&](int64_t begin, int64_t end) {
    // Each block of rows has its own scratch row, allocated once and reused for the rows of that
    // block.
    std::vector<float> n(static_cast<size_t>(width));
    for (int64_t r = begin; r < end; ++r) {
      core::detail::layerNormRow(src + r * width, n.data(), width, eps);
      c10::BFloat16* o = dst + r * width;
      // The factor is applied while the normalised value is still float32, so the result is
      // rounded to bfloat16 only once.
      for (int64_t i = 0; i < width; ++i) o[i] = c10::BFloat16(n[i] * fp[i]);
    }
  });
  return out;
}

std::optional<at::Tensor> gatedResidual(const at::Tensor& x, const at::Tensor& y, const at::Tensor& gate) {
  const int64_t width = x.dim() ? x.size(-1) : 0;
  // y must match x exactly because both are read at the same row offset, while the single gate row
  // gp is reused for every row.
  if (!bfloat16Rows(x) || !bfloat16Rows(y) || y.sizes() != x.sizes() || gate.scalar_type() != at::kBFloat16 ||
      gate.numel() != width) {
    return std::nullopt;
  }
  const at::Tensor g = gate.contiguous();
  at::Tensor out = at::empty_like(x);
  const auto *xp = x.data_ptr<c10::BFloat16>(), *yp = y.data_ptr<c10::BFloat16>(), *gp = g.data_ptr<c10::BFloat16>();
  auto* op = out.data_ptr<c10::BFloat16>();
  eachRow(x.size(0), width, [&](int64_t r) { core::detail::gatedAddRows(xp + r * width, yp + r * width, gp, op + r * width, width); });
  return out;
}

std::optional<at::Tensor> siluGate(const at::Tensor& gateUp) {
  // An odd width cannot be split into a gate half and a value half.
  if (!bfloat16Rows(gateUp) || gateUp.size(1) % 2 != 0) return std::nullopt;
  const int64_t n = gateUp.size(1) / 2;
  const auto* src = gateUp.data_ptr<c10::BFloat16>();
  at::Tensor out = at::empty({gateUp.size(0), n}, gateUp.options());
  auto* dst = out.data_ptr<c10::BFloat16>();
  // The whole-array silu runs its vector steps and its scalar tail on each row of the gate half;
  // one call per row runs the same steps on the same values.
  at::parallel_for(0, gateUp.size(0), rowGrain(n), [&](int64_t begin, int64_t end) {
    std::vector<float> silu(static_cast<size_t>(n));
    // The tensor borrows the vector's memory, so the in-place silu below writes straight into
    // silu, which must outlive row.
    at::Tensor row = at::from_blob(silu.data(), {n}, at::kFloat);
    for (int64_t r = begin; r < end; ++r) {
      // An input row is 2n wide and an output row n. With n = 4, row 3 is read from offset 24, its
      // second half from 28, and written at 12.
      const c10::BFloat16* g = src + r * 2 * n;
      for (int64_t i = 0; i < n; ++i) silu[i] = static_cast<float>(g[i]);
      at::silu_(row);
      const c10::BFloat16* u = g + n;
      c10::BFloat16* o = dst + r * n;
      for (int64_t i = 0; i < n; ++i) o[i] = c10::BFloat16(silu[i] * static_cast<float>(u[i]));
    }
  });
  return out;
}

std::optional<at::Tensor> normRope(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& cos,
                                   const at::Tensor& sin, float eps) {
  if (x.scalar_type() != at::kBFloat16 || x.dim() != 3 || !x.is_contiguous() || x.size(2) % 2 != 0) return std::nullopt;
  const int64_t rows = x.size(0), heads = x.size(1), d = x.size(2), half = d / 2;
  const auto table = [&](const at::Tensor& t) {
    return t.scalar_type() == at::kFloat && t.dim() == 2 && t.size(0) == rows && t.size(1) == half;
  };
  // The tables hold one angle per pair of values, hence d / 2 columns, and one row per token
  // rather than per head.
  if (weight.scalar_type() != at::kFloat || weight.numel() != d || !table(cos) || !table(sin)) return std::nullopt;
  const at::Tensor w = weight.contiguous(), c = cos.contiguous(), s = sin.contiguous();
  const auto* src = x.data_ptr<c10::BFloat16>();
  const float *wp = w.data_ptr<float>(), *cp = c.data_ptr<float>(), *sp = s.data_ptr<float>();
  at::Tensor out = at::empty_like(x);
  auto* dst = out.data_ptr<c10::BFloat16>();
  // Tokens and heads are flattened into one index, so even a few tokens with many heads spread
  // over the threads.
  at::parallel_for(0, rows * heads, rowGrain(d), [&](int64_t begin, int64_t end) {
    std::vector<float> in(static_cast<size_t>(d)), n(static_cast<size_t>(d));
    for (int64_t h = begin; h < end; ++h) {
      const c10::BFloat16* xr = src + h * d;
      for (int64_t i = 0; i < d; ++i) in[i] = static_cast<float>(xr[i]);
      core::detail::rmsNormRow(in.data(), n.data(), wp, d, eps);
      // h / heads recovers the token, and the integer division must come before the
      // multiplication. With 32 heads, h = 70 is head 6 of token 2 and reads the tables from 2 *
      // half.
      const float *cr = cp + h / heads * half, *sr = sp + h / heads * half;
      c10::BFloat16* o = dst + h * d;
      // Each product rounded, then the difference or sum: the chain's separate array operations.
      for (int64_t j = 0; j < half; ++j) {
        const float even = n[2 * j], odd = n[2 * j + 1];
        float ec = even * cr[j], os = odd * sr[j], es = even * sr[j], oc = odd * cr[j];
        // The empty asm claims to change the four products in their vector registers, so the
        // compiler cannot fuse a multiplication with the following addition or subtraction. A
        // fused operation would skip the product's rounding and could change the last bit. The x
        // constraint is specific to x86.
        asm("" : "+x"(ec), "+x"(os), "+x"(es), "+x"(oc));
        o[2 * j] = c10::BFloat16(ec - os);
        o[2 * j + 1] = c10::BFloat16(es + oc);
      }
    }
  });
  return out;
}

}  // namespace qwenimage::rows

// The bfloat16 weight is widened sixteen values at a time in registers: one 32-byte load gives
// the even and the odd elements as float32 by a shift and a mask, and the activation rows are
// laid out once per call in that even/odd order, so the inner loop has no shuffle.
#include "VelmoraCore/Compute/Bf16SmallRows.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"

namespace core {
namespace {

using detail::toFloat;

struct Operands {
  const float* x;  // [m, k], each whole block of 16 as its 8 even then its 8 odd elements
  const c10::BFloat16* w;
  const float* bias;  // [n] or null
  float* y;
  int64_t m, k, n;
};

// Row r of x in the split order of the vector loop; the values after the last whole block of 16
// stay in place.
void splitRow(const at::Tensor& x, int64_t r, float* out) {
  const int64_t k = x.size(1), whole = k / 16 * 16;
  auto fill = [&](const auto* row) {
    for (int64_t b = 0; b < whole; b += 16) {
      for (int i = 0; i < 8; ++i) {
        out[b + i] = toFloat(row[b + 2 * i]);
        out[b + 8 + i] = toFloat(row[b + 2 * i + 1]);
      }
    }
    for (int64_t i = whole; i < k; ++i) out[i] = toFloat(row[i]);
  };
  if (x.scalar_type() == at::kBFloat16) fill(x.data_ptr<c10::BFloat16>() + r * k);
  else fill(x.data_ptr<float>() + r * k);
}

void rowsPortable(const Operands& op, int64_t begin, int64_t end) {
  const int64_t whole = op.k / 16 * 16;
  for (int64_t o = begin; o < end; ++o) {
    const c10::BFloat16* row = op.w + o * op.k;
    for (int64_t r = 0; r < op.m; ++r) {
      const float* xr = op.x + r * op.k;
      float even = 0, odd = 0;
      for (int64_t b = 0; b < whole; b += 16) {
        for (int i = 0; i < 8; ++i) {
          even += toFloat(row[b + 2 * i]) * xr[b + i];
          odd += toFloat(row[b + 2 * i + 1]) * xr[b + 8 + i];
        }
      }
      float total = even + odd;
      for (int64_t i = whole; i < op.k; ++i) total += toFloat(row[i]) * xr[i];
      op.y[r * op.n + o] = op.bias ? total + op.bias[o] : total;
    }
  }
}

// Activation rows r0 ... r0 + M - 1 against weight rows o ... o + N - 1: two accumulators per
// output (even and odd elements), M x N outputs of independent chains.
template <int M, int N>
AVX2_TARGET void blockAvx2(const Operands& op, int64_t r0, int64_t o) {
  const int64_t k = op.k, whole = k / 16 * 16;
  const float* x = op.x + r0 * k;
  const c10::BFloat16* ahead[N];
  for (int j = 0; j < N; ++j) ahead[j] = op.w + std::min(o + N + j, op.n - 1) * k;
  __m256 acc[M][N][2];
  for (int r = 0; r < M; ++r)
    for (int j = 0; j < N; ++j) acc[r][j][0] = acc[r][j][1] = _mm256_setzero_ps();
  for (int64_t i = 0; i < whole; i += 16) {
    if (i % 32 == 0)
      for (int j = 0; j < N; ++j) avx2::prefetch(ahead[j] + i);
    __m256 even[N], odd[N];
    for (int j = 0; j < N; ++j) avx2::load16Split(op.w + (o + j) * k + i, even[j], odd[j]);
    for (int r = 0; r < M; ++r) {
      const __m256 xe = _mm256_loadu_ps(x + r * k + i), xo = _mm256_loadu_ps(x + r * k + i + 8);
      for (int j = 0; j < N; ++j) {
        acc[r][j][0] = _mm256_fmadd_ps(even[j], xe, acc[r][j][0]);
        acc[r][j][1] = _mm256_fmadd_ps(odd[j], xo, acc[r][j][1]);
      }
    }
  }
  for (int r = 0; r < M; ++r) {
    for (int j = 0; j < N; ++j) {
      const c10::BFloat16* row = op.w + (o + j) * k;
      float total = avx2::sum8(_mm256_add_ps(acc[r][j][0], acc[r][j][1]));
      for (int64_t i = whole; i < k; ++i) total += toFloat(row[i]) * x[r * k + i];
      op.y[(r0 + r) * op.n + o + j] = op.bias ? total + op.bias[o + j] : total;
    }
  }
}

// Weight rows per block for M activation rows: enough independent sums to hide the latency of
// the multiply-adds, few enough to stay in the sixteen vector registers.
constexpr int blockRows(int m) { return m == 1 ? 4 : m == 2 ? 2 : 1; }

template <int M>
AVX2_TARGET void rowGroupAvx2(const Operands& op, int64_t r0, int64_t begin, int64_t end) {
  constexpr int nb = blockRows(M);
  int64_t o = begin;
  for (; o + nb <= end; o += nb) blockAvx2<M, nb>(op, r0, o);
  for (; o < end; ++o) blockAvx2<M, 1>(op, r0, o);
}

AVX2_TARGET void rowsAvx2(const Operands& op, int64_t begin, int64_t end) {
  // Output rows in short runs, so that a run's weight rows are still cached for the next group
  // of activation rows.
  constexpr int64_t run = 8;
  for (int64_t o0 = begin; o0 < end; o0 += run) {
    const int64_t o1 = std::min(end, o0 + run);
    for (int64_t r0 = 0; r0 < op.m; r0 += 4) {
      switch (std::min<int64_t>(4, op.m - r0)) {
        case 1: rowGroupAvx2<1>(op, r0, o0, o1); break;
        case 2: rowGroupAvx2<2>(op, r0, o0, o1); break;
        case 3: rowGroupAvx2<3>(op, r0, o0, o1); break;
        default: rowGroupAvx2<4>(op, r0, o0, o1); break;
      }
    }
  }
}

}  // namespace

bool bf16SmallRowsTake(const at::Tensor& x, at::ScalarType weightType) {
  if (!avx2::supported() || weightType != at::kBFloat16 || x.dim() == 0 ||
      (x.scalar_type() != at::kFloat && x.scalar_type() != at::kBFloat16)) {
    return false;
  }
  return x.size(-1) > 0 && x.numel() / x.size(-1) <= kBf16SmallRows;
}

bool bf16SmallRowsTakes(const at::Tensor& x, const at::Tensor& weight) {
  return weight.dim() == 2 && x.dim() > 0 && x.size(-1) == weight.size(1) && bf16SmallRowsTake(x, weight.scalar_type());
}

at::Tensor bf16SmallRowsProduct(const at::Tensor& x, const at::Tensor& weight, const std::optional<at::Tensor>& bias) {
  if (x.dim() != 2 || weight.dim() != 2 || weight.scalar_type() != at::kBFloat16 || x.size(1) != weight.size(1) ||
      x.size(0) > kBf16SmallRows || (x.scalar_type() != at::kFloat && x.scalar_type() != at::kBFloat16) ||
      (bias && (bias->numel() != weight.size(0) || !at::isFloatingType(bias->scalar_type())))) {
    throw std::invalid_argument("bfloat16 small-rows product: operands that do not fit");
  }
  const at::Tensor xc = x.contiguous(), w = weight.contiguous();
  const at::Tensor b = bias ? bias->to(at::kFloat).contiguous().view({-1}) : at::Tensor();
  const int64_t m = x.size(0), k = x.size(1), n = w.size(0);
  std::vector<float> split(static_cast<size_t>(m * k));
  for (int64_t r = 0; r < m; ++r) splitRow(xc, r, split.data() + r * k);
  at::Tensor y = at::empty({m, n}, at::kFloat);
  const Operands op{split.data(), w.data_ptr<c10::BFloat16>(), b.defined() ? b.data_ptr<float>() : nullptr,
                    y.data_ptr<float>(), m, k, n};
  if (m == 0 || n == 0) return y;
  const bool fast = avx2::supported();
  detail::forRowChunks(n, 16, [&](int64_t begin, int64_t end) {
    if (fast) rowsAvx2(op, begin, end);
    else rowsPortable(op, begin, end);
  });
  return y;
}

}  // namespace core

#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::int8 {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("int8 quantize: " + what);
}

// One radix-4 stage of stride s over a group: rows of H_4 applied to (p0, p1, p2, p3).
void stage(const float* in, float* out, int64_t n, int64_t s) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t d = (i / s) % 4;
    const int64_t b = i - d * s;
    const float p0 = in[b], p1 = in[b + s], p2 = in[b + 2 * s], p3 = in[b + 3 * s];
    switch (d) {
      case 0: out[i] = p0 + p1 + p2 - p3; break;
      case 1: out[i] = p0 + p1 - p2 + p3; break;
      case 2: out[i] = p0 - p1 + p2 + p3; break;
      default: out[i] = -p0 + p1 + p2 + p3; break;
    }
  }
}

void quantizeRow(const c10::BFloat16* x, int64_t k, int64_t group, int8_t* codes, float* scale,
                 std::vector<float>& a, std::vector<float>& b) {
  for (int64_t i = 0; i < k; ++i) a[i] = detail::toFloat(x[i]);
  for (int64_t s = 1; s < group; s *= 4) {
    for (int64_t g0 = 0; g0 < k; g0 += group) stage(a.data() + g0, b.data() + g0, group, s);
    std::swap(a, b);
  }
  const float norm = 1.0f / std::sqrt(static_cast<float>(group));
  float peak = 0.0f;
  for (int64_t i = 0; i < k; ++i) {
    a[i] = roundBfloat16(a[i] * norm);
    peak = std::max(peak, std::fabs(a[i]));
  }
  const float s = std::max(peak / 127.0f, 1e-30f);
  const float divisor = roundBfloat16(s);
  for (int64_t i = 0; i < k; ++i) {
    const float q = std::nearbyint(roundBfloat16(a[i] / divisor));
    codes[i] = static_cast<int8_t>(std::clamp(q, -128.0f, 127.0f));
  }
  *scale = s;
}

}  // namespace

std::pair<at::Tensor, at::Tensor> quantizeRows(const at::Tensor& x, int64_t group) {
  if (x.dim() != 2) fail("x must have two axes, got " + std::to_string(x.dim()));
  if (x.scalar_type() != at::kBFloat16) {
    fail("x must be bfloat16, got " + std::string(c10::toString(x.scalar_type())));
  }
  const int64_t rows = x.size(0), k = x.size(1);
  if (k % 256 != 0 || k < 256 || k > 16384) {
    fail("row length " + std::to_string(k) + " (a multiple of 256 from 256 to 16384)");
  }
  if (group != 4 && group != 16 && group != 64 && group != 256) {
    fail("rotation group " + std::to_string(group) + " (4, 16, 64 or 256)");
  }
  const at::Tensor src = x.contiguous();
  at::Tensor codes = at::empty({rows, k}, at::kChar);
  at::Tensor scales = at::empty({rows}, at::kFloat);
  const auto* in = src.data_ptr<c10::BFloat16>();
  int8_t* out = codes.data_ptr<int8_t>();
  float* sc = scales.data_ptr<float>();
  at::parallel_for(0, rows, 8, [&](int64_t begin, int64_t end) {
    std::vector<float> a(k), b(k);
    for (int64_t r = begin; r < end; ++r) quantizeRow(in + r * k, k, group, out + r * k, sc + r, a, b);
  });
  return {codes, scales};
}

}  // namespace core::int8

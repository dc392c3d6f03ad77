// Each row is scaled and rotated in a float32 scratch row and rounded once: the chain it replaces
// held the whole weight in float32 twice over and spent an ATen pass on each step.
#include "VelmoraCore/Compute/Int8Dequantize.hpp"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core::int8 {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("int8 dequantise: " + what); }

template <typename T>
void dequantizeAll(const int8_t* codes, const float* scale, int64_t rows, int64_t k, int64_t group, T* out) {
  const bool avx2 = cpuHasAvx2();
  const float norm = group > 0 ? 1.0f / std::sqrt(static_cast<float>(group)) : 1.0f;
  at::parallel_for(0, rows, 4, [&](int64_t begin, int64_t end) {
    std::vector<float> w(k), a(k), b(k);
    for (int64_t r = begin; r < end; ++r) {
      const int8_t* c = codes + r * k;
      const float s = scale ? scale[r] : 1.0f;
      T* o = out + r * k;
      if (group == 0 && !scale && std::is_same_v<T, c10::BFloat16>) {
        // Integers of eight bits are exact in bfloat16: the upper half of their float32 bits.
        for (int64_t i = 0; i < k; ++i) {
          const float f = static_cast<float>(c[i]);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          reinterpret_cast<uint16_t*>(o)[i] = static_cast<uint16_t>(bits >> 16);
        }
        continue;
      }
      if (group == 0) {
        for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(static_cast<float>(c[i]) * s);
        continue;
      }
      if (avx2) {
        for (int64_t i = 0; i < k; ++i) w[i] = static_cast<float>(c[i]) * s;
        quant::rotateRowAvx2(w.data(), k, group, w.data(), a, b);
        for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(w[i]);
      } else {
        for (int64_t i = 0; i < k; ++i) a[i] = static_cast<float>(c[i]) * s;
        quant::rotatePortable(a, b, k, group);
        for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(a[i] * norm);
      }
    }
  });
}

}  // namespace

bool dequantizeRowsTakes(int64_t k, int64_t group) {
  return group == 0 || ((group == 4 || group == 16 || group == 64 || group == 256) && k % 16 == 0 && k % group == 0);
}

at::Tensor dequantizeRows(const at::Tensor& codes, const at::Tensor& scale, int64_t group, at::ScalarType dtype) {
  if (codes.dim() != 2 || codes.scalar_type() != at::kChar) {
    fail("codes " + shapeText(codes) + " must be a two-axis int8 array");
  }
  const int64_t rows = codes.size(0), k = codes.size(1);
  if (!dequantizeRowsTakes(k, group)) {
    fail("rotation group " + std::to_string(group) + " for rows of " + std::to_string(k));
  }
  if (scale.defined() && scale.numel() != rows) {
    fail("scale " + shapeText(scale) + " for " + std::to_string(rows) + " rows");
  }
  const at::Tensor c = codes.contiguous();
  const at::Tensor s = scale.defined() ? scale.to(at::kFloat).reshape({rows}).contiguous() : at::Tensor();
  const float* sp = s.defined() ? s.data_ptr<float>() : nullptr;
  at::Tensor out = at::empty({rows, k}, at::TensorOptions().dtype(dtype));
  switch (dtype) {
    case at::kFloat: dequantizeAll(c.data_ptr<int8_t>(), sp, rows, k, group, out.data_ptr<float>()); break;
    case at::kBFloat16:
      dequantizeAll(c.data_ptr<int8_t>(), sp, rows, k, group, out.data_ptr<c10::BFloat16>());
      break;
    case at::kHalf: dequantizeAll(c.data_ptr<int8_t>(), sp, rows, k, group, out.data_ptr<c10::Half>()); break;
    default: fail("dtype " + std::string(c10::toString(dtype)) + " (float32, bfloat16 or float16)");
  }
  return out;
}

}  // namespace core::int8

// Each row is scaled and rotated in a float32 scratch row and rounded once: the chain it replaces
// held the whole weight in float32 twice over and spent an ATen pass on each step.
#include "VelmoraCore/Compute/Int8Dequantize.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/Int8RowQuantizer.hpp"
#include "VelmoraCore/Compute/Int8Rotation.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace core::int8 {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("int8 dequantise: " + what); }

// The bfloat16 bits of 16 floats as c10::BFloat16 rounds them, stored.
AVX512_TARGET inline void storeBfloat16(__m512 v, c10::BFloat16* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(avx512::bfloat16Bits(v)));
}

// 16 codes times s, each product rounded to float32 as the scalar step rounds it.
AVX512_TARGET inline __m512 scaledCodes(const int8_t* c, __m512 s) {
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)))), s);
}

// dequantizeRow into bfloat16 on 16 lanes, bit for bit, every group rotated in registers; k is a
// multiple of 16 and of G (G = 0: no rotation).
template <int G>
AVX512_TARGET void dequantizeRowAvx512(const int8_t* c, float s, int64_t k, c10::BFloat16* o) {
  const __m512 scale = _mm512_set1_ps(s);
  if constexpr (G == 0) {
    for (int64_t i = 0; i < k; i += 16) storeBfloat16(scaledCodes(c + i, scale), o + i);
  } else {
    const quant::StageSigns signs = quant::stageSigns();
    const __m512 norm = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(G)));
    constexpr int kVectors = quant::kGroupVectors<G>;
    for (int64_t i = 0; i < k; i += 16 * kVectors) {
      __m512 v[kVectors];
      for (int j = 0; j < kVectors; ++j) v[j] = scaledCodes(c + i + 16 * j, scale);
      quant::rotateGroupInRegisters<G>(v, signs);
      for (int j = 0; j < kVectors; ++j) storeBfloat16(_mm512_mul_ps(v[j], norm), o + i + 16 * j);
    }
  }
}

// The AVX-512 form of dequantizeRow into bfloat16, where it serves: false leaves the row to the
// other forms.
bool dequantizeRowFast(const int8_t* c, float s, int64_t k, int64_t group, c10::BFloat16* o) {
  if (!avx512::supported() || k % 16 != 0) return false;
  switch (group) {
    case 0: dequantizeRowAvx512<0>(c, s, k, o); return true;
    case 4: dequantizeRowAvx512<4>(c, s, k, o); return true;
    case 16: dequantizeRowAvx512<16>(c, s, k, o); return true;
    case 64: dequantizeRowAvx512<64>(c, s, k, o); return true;
    case 256: dequantizeRowAvx512<256>(c, s, k, o); return true;
    default: return false;
  }
}

template <typename T>
void dequantizeAll(const int8_t* codes, const float* scale, int64_t rows, int64_t k, int64_t group, T* out) {
  at::parallel_for(0, rows, 4, [&](int64_t begin, int64_t end) {
    std::vector<float> a, b;
    for (int64_t r = begin; r < end; ++r) dequantizeRow(codes + r * k, scale ? scale[r] : 1.0f, k, group, out + r * k, a, b);
  });
}

}  // namespace

template <typename T>
void dequantizeRow(const int8_t* c, float s, int64_t k, int64_t group, T* o, std::vector<float>& a,
                   std::vector<float>& b) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    if (dequantizeRowFast(c, s, k, group, o)) return;
  }
  if (group == 0) {
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      if (s == 1.0f) {
        // Integers of eight bits are exact in bfloat16: the upper half of their float32 bits.
        for (int64_t i = 0; i < k; ++i) {
          const float f = static_cast<float>(c[i]);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          reinterpret_cast<uint16_t*>(o)[i] = static_cast<uint16_t>(bits >> 16);
        }
        return;
      }
    }
    for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(static_cast<float>(c[i]) * s);
    return;
  }
  if (static_cast<int64_t>(a.size()) < k) a.resize(static_cast<size_t>(k));
  if (static_cast<int64_t>(b.size()) < k) b.resize(static_cast<size_t>(k));
  if (cpuHasAvx2()) {
    // The rotation reads its input once before its stages swap a and b: the row ends where it began.
    float* w = b.data();
    for (int64_t i = 0; i < k; ++i) w[i] = static_cast<float>(c[i]) * s;
    quant::rotateRowAvx2(w, k, group, w, a, b);
    for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(w[i]);
  } else {
    for (int64_t i = 0; i < k; ++i) a[i] = static_cast<float>(c[i]) * s;
    quant::rotatePortable(a, b, k, group);
    const float norm = 1.0f / std::sqrt(static_cast<float>(group));
    for (int64_t i = 0; i < k; ++i) o[i] = detail::fromFloat<T>(a[i] * norm);
  }
}

template void dequantizeRow(const int8_t*, float, int64_t, int64_t, float*, std::vector<float>&, std::vector<float>&);
template void dequantizeRow(const int8_t*, float, int64_t, int64_t, c10::BFloat16*, std::vector<float>&,
                            std::vector<float>&);
template void dequantizeRow(const int8_t*, float, int64_t, int64_t, c10::Half*, std::vector<float>&,
                            std::vector<float>&);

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

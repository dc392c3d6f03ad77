#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"
#include "VelmoraCore/Compute/SleefExp.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace core {
namespace {

using detail::fromFloat;
using detail::kExpPoly;
using detail::kLn2Hi;
using detail::kLn2Lo;
using detail::kLog2e;
using detail::powerOfTwo;
using detail::sleefExp;
using detail::sleefExp8;
using detail::toFloat;

// What the chain's values depend on in ATen's vectorised CPU loops: the lane count sets the order
// of its float32 sums, and its exp is SLEEF's 1-ulp expf. ATen takes 16 lanes only when
// ATEN_CPU_CAPABILITY=avx512 asks for them (AVX-512 is opt-in), 8 otherwise; on its default
// capability (asked for, or a CPU without AVX2 and FMA) exp is libm's.
struct AtenVectors {
  int lanes;
  bool sleefExp;
};

AtenVectors atenVectors() {
  static const AtenVectors vectors = [] {
    const char* asked = std::getenv("ATEN_CPU_CAPABILITY");
    const std::string capability = asked ? asked : "";
    if (capability == "avx512") return AtenVectors{16, true};
    if (capability == "avx2") return AtenVectors{8, true};
    if (capability == "default") return AtenVectors{8, false};
    // ATen's own choice: the machine's, whatever class our kernels are lowered to.
    return AtenVectors{8, detectedCpuClass() >= CpuClass::avx2};
  }();
  return vectors;
}

const float kFloor = static_cast<float>(1e-12);

// The element type's rounding of a float32 value, widened back.
template <typename T>
float rounded(float v) {
  return toFloat(fromFloat<T>(v));
}


int64_t ceilLog2(int64_t x) {
  if (x <= 2) return 1;
  return 64 - __builtin_clzll(static_cast<uint64_t>(x) - 1);
}

// ATen's row sum of `count` items of `width` lanes, item i at x[i * width]: four interleaved
// partial sums through a cascade of four levels, the items past the last group of four into the
// first sum, then the other three added to it. Lane l of the result goes to out[l].
template <typename T>
__attribute__((noinline)) void atenRowSum(const T* x, int64_t count, int width, float* out) {
  float acc[4][4][16] = {};
  const int64_t rows = count / 4;
  const int64_t power = std::max<int64_t>(4, ceilLog2(rows) / 4);
  const int64_t step = int64_t{1} << power, mask = step - 1;
  auto addRow = [&](int64_t r) {
    for (int k = 0; k < 4; ++k) {
      const T* item = x + (4 * r + k) * width;
      for (int l = 0; l < width; ++l) acc[0][k][l] += toFloat(item[l]) * toFloat(item[l]);
    }
  };
  int64_t i = 0;
  while (i + step <= rows) {
    for (int64_t j = 0; j < step; ++j, ++i) addRow(i);
    for (int level = 1; level < 4; ++level) {
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < width; ++l) {
          acc[level][k][l] += acc[level - 1][k][l];
          acc[level - 1][k][l] = 0.0f;
        }
      }
      if ((i & (mask << (level * power))) != 0) break;
    }
  }
  for (; i < rows; ++i) addRow(i);
  for (int level = 1; level < 4; ++level)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < width; ++l) acc[0][k][l] += acc[level][k][l];
  for (int64_t item = rows * 4; item < count; ++item)
    for (int l = 0; l < width; ++l) acc[0][0][l] += toFloat(x[item * width + l]) * toFloat(x[item * width + l]);
  for (int k = 1; k < 4; ++k)
    for (int l = 0; l < width; ++l) acc[0][0][l] += acc[0][k][l];
  std::copy(acc[0][0], acc[0][0] + width, out);
}

// sum(x^2) over a row as ATen sums a contiguous last axis: rows narrower than a vector as single
// lanes; otherwise whole vectors, then the leftover elements in order, then the vector's lanes.
template <typename T>
__attribute__((noinline)) float atenSumOfSquares(const T* x, int64_t c, int lanes) {
  float partial[16];
  if (c < lanes) {
    atenRowSum(x, c, 1, partial);
    return partial[0];
  }
  const int64_t vectors = c / lanes;
  atenRowSum(x, vectors, lanes, partial);
  float sum = 0.0f;
  for (int64_t i = vectors * lanes; i < c; ++i) sum += toFloat(x[i]) * toFloat(x[i]);
  for (int l = 0; l < lanes; ++l) sum += partial[l];
  return sum;
}

// Elements [begin, end) of a row whose norm is n.
template <typename T>
__attribute__((noinline)) void normTail(const T* x, const T* g, T* y, int64_t begin, int64_t end, float n,
                                        float scale, bool silu, AtenVectors vectors) {
  for (int64_t i = begin; i < end; ++i) {
    float z = rounded<T>(rounded<T>(toFloat(x[i]) / n * scale) * toFloat(g[i]));
    if (silu) {
      const float e = rounded<T>(vectors.sleefExp ? sleefExp(-z) : std::exp(-z));
      z = rounded<T>(z / rounded<T>(1.0f + e));
    }
    y[i] = fromFloat<T>(z);
  }
}

template <typename T>
void normRow(const T* x, const T* g, T* y, int64_t c, float scale, bool silu, AtenVectors vectors) {
  float n = std::sqrt(atenSumOfSquares(x, c, vectors.lanes));
  if (n < kFloor) n = kFloor;
  normTail(x, g, y, 0, c, n, scale, silu, vectors);
}

#define VL_TARGET AVX512_TARGET_OF("avx512f,avx512bw,avx512vl")
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;


// Explicitly rounded operations: nothing here may be fused into an FMA that the chain does not have.
VL_TARGET inline __m512 add(__m512 a, __m512 b) { return _mm512_add_round_ps(a, b, kNearest); }
VL_TARGET inline __m512 mul(__m512 a, __m512 b) { return _mm512_mul_round_ps(a, b, kNearest); }
VL_TARGET inline __m512 div(__m512 a, __m512 b) { return _mm512_div_round_ps(a, b, kNearest); }
VL_TARGET inline __m512 set(float v) { return _mm512_set1_ps(v); }

VL_TARGET inline __m512 load(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
VL_TARGET inline __m512 load(const c10::BFloat16* p, __mmask16 m) {
  const __m512i h = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(h, 16));
}
VL_TARGET inline __m512 square(__m512 v) { return mul(v, v); }

using avx512::roundBfloat16;

template <typename T>
VL_TARGET inline __m512 roundedAvx512(__m512 v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return roundBfloat16(v);
  }
}

VL_TARGET inline void store(float* p, __m512 v, __mmask16 m) { _mm512_mask_storeu_ps(p, m, v); }
// v holds bfloat16 values already: their high halves.
VL_TARGET inline void store(c10::BFloat16* p, __m512 v, __mmask16 m) {
  _mm512_mask_cvtepi32_storeu_epi16(p, m, _mm512_srli_epi32(_mm512_castps_si512(v), 16));
}

VL_TARGET inline __m512 powerOfTwo(__m512i q) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(q, _mm512_set1_epi32(0x7f)), 23));
}

// sleefExp on 16 lanes, as SLEEF's vector expf computes it.
VL_TARGET inline __m512 sleefExp(__m512 d) {
  const __m512i q = _mm512_cvtps_epi32(mul(d, set(kLog2e)));
  const __m512 qf = _mm512_cvtepi32_ps(q);
  __m512 s = _mm512_fmadd_ps(qf, set(-kLn2Hi), d);
  s = _mm512_fmadd_ps(qf, set(-kLn2Lo), s);
  __m512 u = set(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) u = _mm512_fmadd_ps(u, s, set(kExpPoly[i]));
  u = add(set(1.0f), _mm512_fmadd_ps(mul(s, s), u, s));
  const __m512i half = _mm512_srai_epi32(q, 1);
  u = mul(mul(u, powerOfTwo(half)), powerOfTwo(_mm512_sub_epi32(q, half)));
  u = _mm512_maskz_mov_ps(static_cast<__mmask16>(~_mm512_cmp_ps_mask(d, set(-104.0f), _CMP_LT_OQ)), u);
  return _mm512_mask_mov_ps(u, _mm512_cmp_ps_mask(set(100.0f), d, _CMP_LT_OQ),
                            set(std::numeric_limits<float>::infinity()));
}

VL_TARGET inline __m512 negate(__m512 v) {
  return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
}

// Lanes 8..15 of v moved to 0..7, the upper lanes zero.
VL_TARGET inline __m512 upperHalf(__m512 v) { return _mm512_maskz_shuffle_f32x4(0x00FF, v, v, 0xEE); }

// The squares of one group of four items added to the Lanes / 4 registers that sum them.
template <int Lanes, typename T>
VL_TARGET inline void addGroup(__m512* acc, const T* x) {
  for (int j = 0; j < Lanes / 4; ++j) acc[j] = add(acc[j], square(load(x + 16 * j, 0xFFFF)));
}

// atenSumOfSquares on 16-lane registers. An item is one ATen vector of `Lanes` floats, a group of
// four items fills Lanes / 4 registers: with 8 lanes, register j holds items 2j and 2j + 1.
template <int Lanes, typename T>
VL_TARGET float atenSumOfSquaresAvx512(const T* x, int64_t c) {
  constexpr int kRegs = Lanes / 4;
  if (c < Lanes) return atenSumOfSquares(x, c, Lanes);
  const int64_t items = c / Lanes, rows = items / 4;
  const int64_t power = std::max<int64_t>(4, ceilLog2(rows) / 4);
  const int64_t step = int64_t{1} << power, mask = step - 1;
  __m512 acc[4][kRegs];
  for (auto& level : acc)
    for (auto& r : level) r = _mm512_setzero_ps();
  int64_t i = 0;
  while (i + step <= rows) {
    for (int64_t r = 0; r < step; ++r, ++i) addGroup<Lanes>(acc[0], x + 4 * Lanes * i);
    for (int level = 1; level < 4; ++level) {
      for (int j = 0; j < kRegs; ++j) {
        acc[level][j] = add(acc[level][j], acc[level - 1][j]);
        acc[level - 1][j] = _mm512_setzero_ps();
      }
      if ((i & (mask << (level * power))) != 0) break;
    }
  }
  for (; i < rows; ++i) addGroup<Lanes>(acc[0], x + 4 * Lanes * i);
  __m512* p = acc[0];
  for (int level = 1; level < 4; ++level)
    for (int j = 0; j < kRegs; ++j) p[j] = add(p[j], acc[level][j]);
  // Squares are never -0, so the zero lanes these adds bring in leave the other sums as they are.
  constexpr __mmask16 kItem = Lanes == 16 ? 0xFFFF : 0x00FF;
  for (int64_t item = rows * 4; item < items; ++item) p[0] = add(p[0], square(load(x + item * Lanes, kItem)));
  if constexpr (Lanes == 16) {
    p[0] = add(add(add(p[0], p[1]), p[2]), p[3]);
  } else {
    p[0] = add(p[0], upperHalf(p[0]));
    p[0] = add(p[0], _mm512_maskz_mov_ps(0x00FF, p[1]));
    p[0] = add(p[0], upperHalf(p[1]));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, p[0]);
  __m128 sum = _mm_setzero_ps();
  for (int64_t k = items * Lanes; k < c; ++k) {
    const __m128 v = _mm_set_ss(toFloat(x[k]));
    sum = _mm_add_round_ss(sum, _mm_mul_round_ss(v, v, kNearest), kNearest);
  }
  for (int l = 0; l < Lanes; ++l) sum = _mm_add_round_ss(sum, _mm_set_ss(lanes[l]), kNearest);
  return _mm_cvtss_f32(sum);
}

// normRow on 16 lanes, the row's end under a mask: bit for bit the portable row.
template <typename T>
VL_TARGET void normRowAvx512(const T* x, const T* g, T* y, int64_t c, float scale, bool silu, int lanes) {
  const float s = lanes == 16 ? atenSumOfSquaresAvx512<16>(x, c) : atenSumOfSquaresAvx512<8>(x, c);
  const __m512 n = _mm512_max_ps(set(kFloor), _mm512_sqrt_round_ps(set(s), kNearest));
  const __m512 vscale = set(scale), one = set(1.0f);
  for (int64_t i = 0; i < c; i += 16) {
    const __mmask16 m = c - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (c - i)) - 1);
    const __m512 t = roundedAvx512<T>(mul(div(load(x + i, m), n), vscale));
    __m512 z = roundedAvx512<T>(mul(t, load(g + i, m)));
    if (silu) {
      const __m512 e = roundedAvx512<T>(sleefExp(negate(z)));
      z = roundedAvx512<T>(div(z, roundedAvx512<T>(add(one, e))));
    }
    store(y + i, z, m);
  }
}

// ---- the same on 8 AVX2 lanes: no rounding control in the instructions, so every product that
// an add follows stands apart (avx2::mulApart), and the row's ends go through the portable steps.

AVX2_TARGET inline __m256 set8(float v) { return _mm256_set1_ps(v); }
AVX2_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
AVX2_TARGET inline __m256 load8(const c10::BFloat16* p) { return avx2::load8(p); }

template <typename T>
AVX2_TARGET inline __m256 rounded8(__m256 v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return avx2::roundBfloat16Exact8(v);
  }
}

AVX2_TARGET inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
// v holds bfloat16 values already: their high halves.
AVX2_TARGET inline void store8(c10::BFloat16* p, __m256 v) {
  avx2::storeBits8(_mm256_srli_epi32(_mm256_castps_si256(v), 16), p);
}

AVX2_TARGET inline __m256 negate8(__m256 v) { return _mm256_xor_ps(v, set8(-0.0f)); }

// The squares of Regs registers' worth of x added to acc.
template <int Regs, typename T>
AVX2_TARGET inline void addSquares(__m256* acc, const T* x) {
  for (int j = 0; j < Regs; ++j) {
    const __m256 v = load8(x + 8 * j);
    acc[j] = _mm256_add_ps(acc[j], avx2::mulApart(v, v));
  }
}

// atenSumOfSquares on 8-lane registers: an item is one ATen vector of `Lanes` floats (Lanes / 8
// registers), a group of four items fills Lanes / 2 registers.
template <int Lanes, typename T>
AVX2_TARGET float atenSumOfSquaresAvx2(const T* x, int64_t c) {
  constexpr int kRegs = Lanes / 2;
  if (c < Lanes) return atenSumOfSquares(x, c, Lanes);
  const int64_t items = c / Lanes, rows = items / 4;
  const int64_t power = std::max<int64_t>(4, ceilLog2(rows) / 4);
  const int64_t step = int64_t{1} << power, mask = step - 1;
  __m256 acc[4][kRegs];
  for (auto& level : acc)
    for (auto& r : level) r = _mm256_setzero_ps();
  int64_t i = 0;
  while (i + step <= rows) {
    for (int64_t r = 0; r < step; ++r, ++i) addSquares<kRegs>(acc[0], x + 4 * Lanes * i);
    for (int level = 1; level < 4; ++level) {
      for (int j = 0; j < kRegs; ++j) {
        acc[level][j] = _mm256_add_ps(acc[level][j], acc[level - 1][j]);
        acc[level - 1][j] = _mm256_setzero_ps();
      }
      if ((i & (mask << (level * power))) != 0) break;
    }
  }
  for (; i < rows; ++i) addSquares<kRegs>(acc[0], x + 4 * Lanes * i);
  __m256* p = acc[0];
  for (int level = 1; level < 4; ++level)
    for (int j = 0; j < kRegs; ++j) p[j] = _mm256_add_ps(p[j], acc[level][j]);
  // Register j holds lanes 8 (j % (Lanes / 8)) ... of item j / (Lanes / 8) of the group: the
  // leftover items add to the first item's registers, then items 1 to 3 do, in order.
  constexpr int kItemRegs = Lanes / 8;
  for (int64_t item = rows * 4; item < items; ++item) {
    for (int j = 0; j < kItemRegs; ++j) {
      const __m256 v = load8(x + item * Lanes + 8 * j);
      p[j] = _mm256_add_ps(p[j], avx2::mulApart(v, v));
    }
  }
  for (int k = 1; k < 4; ++k)
    for (int j = 0; j < kItemRegs; ++j) p[j] = _mm256_add_ps(p[j], p[k * kItemRegs + j]);
  alignas(32) float lanes[16];
  for (int j = 0; j < kItemRegs; ++j) _mm256_store_ps(lanes + 8 * j, p[j]);
  float sum = 0.0f;
  for (int64_t k = items * Lanes; k < c; ++k) {
    float v = toFloat(x[k]) * toFloat(x[k]);
    __asm__("" : "+x"(v));
    sum += v;
  }
  for (int l = 0; l < Lanes; ++l) sum += lanes[l];
  return sum;
}

// normRow on 8 lanes: bit for bit the portable row, whose steps also take the row's last
// c % 8 values.
template <typename T>
AVX2_TARGET void normRowAvx2(const T* x, const T* g, T* y, int64_t c, float scale, bool silu, AtenVectors vectors) {
  float s = vectors.lanes == 16 ? atenSumOfSquaresAvx2<16>(x, c) : atenSumOfSquaresAvx2<8>(x, c);
  float n = std::sqrt(s);
  if (n < kFloor) n = kFloor;
  const __m256 vn = set8(n), vscale = set8(scale), one = set8(1.0f);
  const int64_t whole = c / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    const __m256 t = rounded8<T>(_mm256_mul_ps(_mm256_div_ps(load8(x + i), vn), vscale));
    __m256 z = rounded8<T>(_mm256_mul_ps(t, load8(g + i)));
    if (silu) {
      const __m256 e = rounded8<T>(sleefExp8(negate8(z)));
      z = rounded8<T>(_mm256_div_ps(z, rounded8<T>(_mm256_add_ps(one, e))));
    }
    store8(y + i, z);
  }
  if (whole < c) normTail(x, g, y, whole, c, n, scale, silu, vectors);
}

template <typename T>
void normRows(const T* x, const T* g, T* y, int64_t rows, int64_t c, bool silu, bool portable) {
  const AtenVectors vectors = atenVectors();
  const bool wide = !portable && vectors.sleefExp && avx512::hasVl();
  const bool avx2 = !portable && vectors.sleefExp && avx2::supported();
  const float scale = static_cast<float>(std::sqrt(static_cast<double>(c)));
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / c), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      if (wide) {
        normRowAvx512(x + r * c, g, y + r * c, c, scale, silu, vectors.lanes);
      } else if (avx2) {
        normRowAvx2(x + r * c, g, y + r * c, c, scale, silu, vectors);
      } else {
        normRow(x + r * c, g, y + r * c, c, scale, silu, vectors);
      }
    }
  });
}

}  // namespace

at::Tensor channelNorm(const at::Tensor& x, const at::Tensor& gamma, bool silu, bool portable) {
  const auto type = x.scalar_type();
  if (x.dim() == 0 || (type != at::kFloat && type != at::kBFloat16)) {
    throw std::invalid_argument("channelNorm: x must be float32 or bfloat16 with a channel axis, got " +
                                std::string(c10::toString(type)) + " with " + std::to_string(x.dim()) + " axes");
  }
  const int64_t c = x.size(-1);
  if (gamma.numel() != c || gamma.scalar_type() != type) {
    throw std::invalid_argument("channelNorm: gamma has " + std::to_string(gamma.numel()) + " " +
                                std::string(c10::toString(gamma.scalar_type())) + " values for " +
                                std::to_string(c) + " " + std::string(c10::toString(type)) + " channels");
  }
  const at::Tensor src = x.contiguous();
  const at::Tensor g = gamma.reshape({c}).contiguous();
  at::Tensor out = at::empty(src.sizes(), src.options());
  const int64_t rows = c == 0 ? 0 : src.numel() / c;
  if (rows == 0) return out;
  if (type == at::kFloat) {
    normRows(src.data_ptr<float>(), g.data_ptr<float>(), out.data_ptr<float>(), rows, c, silu, portable);
  } else {
    normRows(src.data_ptr<c10::BFloat16>(), g.data_ptr<c10::BFloat16>(), out.data_ptr<c10::BFloat16>(), rows, c,
             silu, portable);
  }
  return out;
}

}  // namespace core

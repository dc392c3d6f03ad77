/*
 * Applies the tanh GELU element by element, by table for bfloat16 and by direct arithmetic for
 * float32. A bfloat16 has only 65536 bit patterns, so geluTanhTable runs geluTanhValue once on
 * each, and later calls only look results up by the input's bits. Other types pass through float32
 * and return to their own type. The public functions make the data contiguous first, because the
 * loops below them walk plain arrays.
 */
#include "VelmoraCore/Compute/GeluTanh.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace core {
namespace detail {
namespace {

// Values per task: an array of up to 65536 values stays on the calling thread.
constexpr int64_t kGrain = int64_t{1} << 16;

enum class Lookup { portable, avx2, avx512 };

Lookup lookupPath() {
  if (avx512::supported()) return Lookup::avx512;
  return avx2::supported() ? Lookup::avx2 : Lookup::portable;
}

// Sixteen lookups per gather: each lane reads four bytes at its entry and keeps the low two.
AVX512_TARGET void lookupAvx512(const uint16_t* in, uint16_t* out, int64_t n,
                                                              const uint16_t* table) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i index = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    // The scale of 2 turns an entry number into a byte offset, and the narrowing below drops the
    // upper two bytes, which belong to the next entry.
    const __m512i entries = _mm512_i32gather_epi32(index, table, 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(entries));
  }
  for (; i < n; ++i) out[i] = table[in[i]];
}

// Eight lookups per gather, as the AVX-512 loop does them.
AVX2_TARGET void lookupAvx2(const uint16_t* in, uint16_t* out, int64_t n, const uint16_t* table) {
  int64_t i = 0;
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (; i + 8 <= n; i += 8) {
    const __m256i index = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    // The mask has to come before the pack: packus saturates, so a neighbour's bits left in the
    // upper half would turn the entry into 0xFFFF or 0.
    const __m256i entries = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 2), low);
    // The pack works within each 128-bit half and leaves the eight results in quarters 0 and 2;
    // 0x08 brings those two together at the bottom.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(entries, entries), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
  }
  for (; i < n; ++i) out[i] = table[in[i]];
}

void lookup(const uint16_t* in, uint16_t* out, int64_t n, const uint16_t* table) {
  for (int64_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

// Element-wise over n values, in place when in == out.
void geluBfloat16(const c10::BFloat16* in, c10::BFloat16* out, int64_t n) {
  // Fetched before the parallel loop, so the first call builds the table here and the workers only
  // read it.
  const uint16_t* table = geluTanhTable();
  const Lookup path = lookupPath();
  const auto* src = reinterpret_cast<const uint16_t*>(in);
  auto* dst = reinterpret_cast<uint16_t*>(out);
  at::parallel_for(0, n, kGrain, [&](int64_t begin, int64_t end) {
    switch (path) {
      case Lookup::avx512: return lookupAvx512(src + begin, dst + begin, end - begin, table);
      case Lookup::avx2: return lookupAvx2(src + begin, dst + begin, end - begin, table);
      case Lookup::portable: return lookup(src + begin, dst + begin, end - begin, table);
    }
  });
}

void geluFloat(const float* in, float* out, int64_t n) {
  at::parallel_for(0, n, kGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] = geluTanhValue(in[i]);
  });
}

}  // namespace

float geluTanhValue(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x))); }

const uint16_t* geluTanhTable() {
  static const std::vector<uint16_t> table = [] {
    // The gather for input bits 0xFFFF reads bytes 131070 to 131073, two past 65536 entries; entry
    // 65536 keeps that read inside the vector.
    std::vector<uint16_t> t(65537, 0);
    for (uint32_t bits = 0; bits < 65536; ++bits) {
      c10::BFloat16 x;
      x.x = static_cast<uint16_t>(bits);
      t[bits] = fromFloat<c10::BFloat16>(geluTanhValue(toFloat(x))).x;
    }
    return t;
  }();
  return table.data();
}

}  // namespace detail

namespace {

// src and dst contiguous, of one type, bfloat16 or float32; the same tensor for in place.
void apply(const at::Tensor& src, at::Tensor& dst) {
  if (src.scalar_type() == at::kBFloat16) {
    detail::geluBfloat16(src.data_ptr<c10::BFloat16>(), dst.data_ptr<c10::BFloat16>(), src.numel());
  } else {
    detail::geluFloat(src.data_ptr<float>(), dst.data_ptr<float>(), src.numel());
  }
}

}  // namespace

at::Tensor geluTanh(const at::Tensor& x) {
  const at::Tensor src = (x.scalar_type() == at::kBFloat16 ? x : x.to(at::kFloat)).contiguous();
  at::Tensor out = at::empty_like(src, at::MemoryFormat::Contiguous);
  apply(src, out);
  return out.scalar_type() == x.scalar_type() ? out : out.to(x.scalar_type());
}

void geluTanhInPlace(at::Tensor& x) {
  // The loops can write neither through strides nor in another type, so such a tensor is computed
  // into a new one and copy_ converts and scatters the result back.
  if (!x.is_contiguous() || (x.scalar_type() != at::kBFloat16 && x.scalar_type() != at::kFloat)) {
    x.copy_(geluTanh(x));
    return;
  }
  apply(x, x);
}

}  // namespace core

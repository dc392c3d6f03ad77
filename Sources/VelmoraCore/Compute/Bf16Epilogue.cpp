// One pass where the chain of ATen operations takes one per step: each took about 0.2 s over
// 4096 x 24576 values on this CPU, a third of the float32 product's own time at that shape.
#include "VelmoraCore/Compute/Bf16Epilogue.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <type_traits>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"

namespace core::detail {
namespace {

// Each value is rounded to bfloat16 before the scale, after it and after the bias, and dropping
// one of these roundings changes results. A sum of 1.00390625 with scale 3 first ties to the even
// 1.0 and gives 3.0, while scaling the raw sum would give 3.015625. The begin index lets the
// vector versions hand over just the values past their last whole block.
template <typename T>
void rowPortable(const T* row, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t begin, int64_t out,
                 c10::BFloat16* d) {
  for (int64_t j = begin; j < out; ++j) {
    c10::BFloat16 v(row[j]);
    if (sp) v = c10::BFloat16(static_cast<float>(v) * static_cast<float>(sp[j]));
    if (bp) v = c10::BFloat16(static_cast<float>(v) + static_cast<float>(bp[j]));
    d[j] = v;
  }
}

// rowPortable on 16 lanes, bit for bit.
template <typename T>
AVX512_TARGET void rowAvx512(const T* row, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out,
                             c10::BFloat16* d) {
  using avx512::asFloat;
  using avx512::bfloat16Bits;
  using avx512::load16;
  // With out = 37 the vector loop covers values 0 to 31 and rowPortable takes 32 to 36; a row
  // shorter than 16 goes to rowPortable whole.
  const int64_t whole = out / 16 * 16;
  for (int64_t j = 0; j < whole; j += 16) {
    __m512i v;
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      // The row is already bfloat16, so its bits are only zero-extended to 32-bit words, the form
      // v keeps between steps.
      v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j)));
    } else {
      v = bfloat16Bits(load16(row + j));
    }
    // Going back to bfloat16 bits between the product and the sum also keeps the two from fusing
    // into one multiply-add, which would skip a rounding.
    if (sp) v = bfloat16Bits(_mm512_mul_ps(asFloat(v), load16(sp + j)));
    if (bp) v = bfloat16Bits(_mm512_add_ps(asFloat(v), load16(bp + j)));
    // Each word holds its result in the low 16 bits, so the truncating conversion loses nothing.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + j), _mm512_cvtepi32_epi16(v));
  }
  rowPortable(row, sp, bp, whole, out, d);
}

// rowPortable on 8 lanes, bit for bit.
template <typename T>
AVX2_TARGET void rowAvx2(const T* row, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out,
                         c10::BFloat16* d) {
  using avx2::asFloat;
  using avx2::bfloat16Bits;
  using avx2::load8;
  const int64_t whole = out / 8 * 8;
  for (int64_t j = 0; j < whole; j += 8) {
    __m256i v;
    if constexpr (std::is_same_v<T, c10::BFloat16>) {
      v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
    } else {
      v = bfloat16Bits(load8(row + j));
    }
    if (sp) v = bfloat16Bits(_mm256_mul_ps(asFloat(v), load8(sp + j)));
    if (bp) v = bfloat16Bits(_mm256_add_ps(asFloat(v), load8(bp + j)));
    avx2::storeBfloat16Bits(v, d + j);
  }
  rowPortable(row, sp, bp, whole, out, d);
}

// The versions must agree bit for bit, or a result would depend on the CPU class it was computed
// on.
template <typename T>
void row(const T* in, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out, c10::BFloat16* d) {
  if (avx512::supported()) {
    rowAvx512(in, sp, bp, out, d);
  } else if (avx2::supported()) {
    rowAvx2(in, sp, bp, out, d);
  } else {
    rowPortable(in, sp, bp, 0, out, d);
  }
}

template <typename T>
void rows(const T* in, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t count, int64_t out, c10::BFloat16* o) {
  // Each row reads and writes only its own range of out values, so tasks need no locking, even
  // when in and o are the same memory.
  at::parallel_for(0, count, 16, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) row(in + r * out, sp, bp, out, o + r * out);
  });
}

}  // namespace

void epilogueRow(const float* in, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out, c10::BFloat16* d) {
  row(in, sp, bp, out, d);
}

void epilogueRow(const c10::BFloat16* in, const c10::BFloat16* sp, const c10::BFloat16* bp, int64_t out,
                 c10::BFloat16* d) {
  row(in, sp, bp, out, d);
}

at::Tensor bfloat16Epilogue(at::Tensor y, const std::optional<at::Tensor>& scale,
                            const std::optional<at::Tensor>& bias) {
  const int64_t out = y.size(-1), count = y.numel() / out;
  // rows steps by out values from one row to the next, so the data must be dense. A y with other
  // strides is copied here, and the in-place pass then writes into that copy.
  const at::Tensor src = y.contiguous();
  // reshape throws unless the scale holds exactly out values, and the bias below follows the same
  // rule.
  const at::Tensor s = scale ? scale->reshape({out}).contiguous() : at::Tensor();
  const at::Tensor b = bias ? bias->reshape({out}).contiguous() : at::Tensor();
  // y is the product just made and nobody else's: a bfloat16 one takes its epilogue in place,
  // so a wide product needs no second copy of itself.
  at::Tensor dst = src.scalar_type() == at::kBFloat16 ? src : at::empty(y.sizes(), y.options().dtype(at::kBFloat16));
  // A null pointer makes the row functions skip that step.
  const c10::BFloat16* sp = s.defined() ? s.data_ptr<c10::BFloat16>() : nullptr;
  const c10::BFloat16* bp = b.defined() ? b.data_ptr<c10::BFloat16>() : nullptr;
  c10::BFloat16* o = dst.data_ptr<c10::BFloat16>();
  if (src.scalar_type() == at::kBFloat16) {
    rows(src.data_ptr<c10::BFloat16>(), sp, bp, count, out, o);
  } else {
    rows(src.data_ptr<float>(), sp, bp, count, out, o);
  }
  return dst;
}

}  // namespace core::detail

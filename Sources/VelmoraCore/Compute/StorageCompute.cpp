/*
 * Decides whether 16-bit arrays are computed in float32 and runs operations accordingly.
 * computeType makes the choice; storageCompute applies it to an operation by widening the inputs,
 * running it and rounding the result back. float16Compute does this for float16 alone.
 * roundInPlace serves values that stay in float32 but must carry 16-bit precision.
 */
#include "VelmoraCore/Compute/StorageCompute.hpp"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <stdexcept>
#include <string>

#include "VelmoraCore/Compute/Avx2.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/ElementAccess.hpp"

namespace core {
namespace {

bool isSixteenBit(at::ScalarType t) { return t == at::kHalf || t == at::kBFloat16; }

// op with the inputs of `type` widened to float32 and its result rounded back to `type`.
at::Tensor widenedCompute(const std::vector<at::Tensor>& inputs, at::ScalarType type, const ArrayOp& op) {
  std::vector<at::Tensor> wide;
  wide.reserve(inputs.size());
  // Undefined tensors and inputs of other types pass through unchanged, so op still sees each
  // input at its own index.
  for (const auto& t : inputs) wide.push_back(t.defined() && t.scalar_type() == type ? t.to(at::kFloat) : t);
  return op(wide).to(type);
}

template <typename T>
void roundRange(float* x, int64_t n) {
  // The round trip through T drops the bits that T cannot hold, while the array stays float32.
  for (int64_t i = 0; i < n; ++i) x[i] = detail::toFloat(detail::fromFloat<T>(x[i]));
}

__attribute__((target("avx2,fma,f16c"))) void roundHalfAvx2(float* x, int64_t n) {
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) {
    // The rounding mode is given in the instruction, so the thread's current mode does not affect
    // it.
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm256_storeu_ps(x + i, _mm256_cvtph_ps(h));
  }
  // The last n % 8 values take the scalar path: for n = 20, 16 go through the vector loop and 4
  // through this.
  roundRange<c10::Half>(x + whole, n - whole);
}

AVX2_TARGET void roundBfloat16Avx2(float* x, int64_t n) {
  const int64_t whole = n / 8 * 8;
  for (int64_t i = 0; i < whole; i += 8) _mm256_storeu_ps(x + i, avx2::roundBfloat16Exact8(_mm256_loadu_ps(x + i)));
  roundRange<c10::BFloat16>(x + whole, n - whole);
}

}  // namespace

void roundInPlace(at::Tensor& x, at::ScalarType storage) {
  if (storage == at::kFloat) return;
  // The loops below walk x as one flat float32 array, hence the demand for contiguous storage. A
  // float32 `storage` has already returned, without any check of x.
  if (x.scalar_type() != at::kFloat || !x.is_contiguous() || (storage != at::kHalf && storage != at::kBFloat16)) {
    throw std::invalid_argument(std::string("roundInPlace: a contiguous float32 array rounded to float16 or bfloat16, not ") +
                                c10::toString(x.scalar_type()) + " to " + c10::toString(storage));
  }
  float* p = x.data_ptr<float>();
  const bool vectors = avx2::hasF16c();
  const bool half = storage == at::kHalf;
  // Each value is rounded independently of its neighbours, so ranges can be split anywhere among
  // the threads.
  at::parallel_for(0, x.numel(), 65536, [&](int64_t begin, int64_t end) {
    if (half) {
      if (vectors) roundHalfAvx2(p + begin, end - begin);
      else roundRange<c10::Half>(p + begin, end - begin);
    } else {
      if (vectors) roundBfloat16Avx2(p + begin, end - begin);
      else roundRange<c10::BFloat16>(p + begin, end - begin);
    }
  });
}

at::ScalarType computeType(at::ScalarType storage) {
  if (storage == at::kHalf) return at::kFloat;
  if (storage == at::kBFloat16 && !atenBfloat16Native()) return at::kFloat;
  return storage;
}

at::Tensor storageCompute(const std::vector<at::Tensor>& inputs, const ArrayOp& op) {
  for (const auto& t : inputs) {
    // The first input that needs the detour sets the type: only inputs of that type are widened,
    // and the result is rounded back to it.
    if (t.defined() && isSixteenBit(t.scalar_type()) && computeType(t.scalar_type()) == at::kFloat) {
      return widenedCompute(inputs, t.scalar_type(), op);
    }
  }
  return op(inputs);
}

at::Tensor float16Compute(const std::vector<at::Tensor>& inputs,
                          const std::function<at::Tensor(const std::vector<at::Tensor>&)>& op) {
  // Looks for float16 only; without such an input, bfloat16 goes to op as is, whatever computeType
  // says.
  for (const auto& t : inputs) {
    if (t.defined() && t.scalar_type() == at::kHalf) return widenedCompute(inputs, at::kHalf, op);
  }
  return op(inputs);
}

}  // namespace core

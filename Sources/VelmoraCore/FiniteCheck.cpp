#include "VelmoraCore/FiniteCheck.hpp"

#include <ATen/Parallel.h>

#include <atomic>
#include <cstring>

namespace core {
namespace {

// A value is not finite when its exponent bits are all ones; reading the bits keeps the pass at
// memory speed for every float width.
template <typename Bits>
bool exponentsFinite(const at::Tensor& values, Bits mask) {
  const auto* data = static_cast<const Bits*>(values.data_ptr());
  std::atomic<bool> finite{true};
  at::parallel_for(0, values.numel(), 1 << 16, [&](int64_t begin, int64_t end) {
    Bits any = 0;
    for (int64_t i = begin; i < end; ++i) any |= static_cast<Bits>(((data[i] & mask) == mask) ? 1 : 0);
    if (any) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

}  // namespace

bool allFinite(const at::Tensor& values) {
  if (!at::isFloatingType(values.scalar_type()) || values.numel() == 0) return true;
  const at::Tensor dense = values.contiguous();
  switch (dense.scalar_type()) {
    case at::kFloat:
      return exponentsFinite<uint32_t>(dense, 0x7F800000u);
    case at::kDouble:
      return exponentsFinite<uint64_t>(dense, 0x7FF0000000000000ull);
    case at::kBFloat16:
      return exponentsFinite<uint16_t>(dense, 0x7F80u);
    case at::kHalf:
      return exponentsFinite<uint16_t>(dense, 0x7C00u);
    default:
      return at::isfinite(dense).all().item<bool>();
  }
}

void checkFinite(const at::Tensor& values, const std::string& stage) {
  if (!allFinite(values)) throw NonFiniteError("non-finite values after " + stage);
}

}  // namespace core

/*
 * Rounds a tensor's storage inward to 2 MB boundaries and hands that range to madvise, to collapse
 * now or only mark for later faults.
 */
#include "VelmoraCore/Compute/HugePages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace core {

namespace {

// The whole 2 MB pages within t's storage, or an empty range.
std::pair<void*, size_t> hugeRange(const at::Tensor& t) {
  if (!t.defined() || !t.has_storage() || t.storage().data() == nullptr) return {nullptr, 0};
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(t.storage().data());
  // Start rounds up, end down: 8 MB of storage at address 3 MB yields 4 to 10 MB.
  const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const uintptr_t last = (begin + t.storage().nbytes()) & ~(huge - 1);
  // In a small storage last can fall below first, and the unsigned difference would wrap.
  if (last <= first) return {nullptr, 0};
  return {reinterpret_cast<void*>(first), last - first};
}

}  // namespace

bool backWithHugePages(const at::Tensor& t) {
  const auto [start, length] = hugeRange(t);
  // madvise accepts a zero length, so without the length test an empty range would report success.
  return length > 0 && madvise(start, length, MADV_HUGEPAGE) == 0 && madvise(start, length, MADV_COLLAPSE) == 0;
}

bool adviseHugePages(const at::Tensor& t) {
  const auto [start, length] = hugeRange(t);
  return length > 0 && madvise(start, length, MADV_HUGEPAGE) == 0;
}

}  // namespace core

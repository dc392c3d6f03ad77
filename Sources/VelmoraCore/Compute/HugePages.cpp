#include "VelmoraCore/Compute/HugePages.hpp"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace core {

bool backWithHugePages(const at::Tensor& t) {
  if (!t.defined() || !t.has_storage() || t.storage().data() == nullptr) return false;
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(t.storage().data());
  const uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const uintptr_t last = (begin + t.storage().nbytes()) & ~(huge - 1);
  if (last <= first) return false;
  void* start = reinterpret_cast<void*>(first);
  return madvise(start, last - first, MADV_HUGEPAGE) == 0 && madvise(start, last - first, MADV_COLLAPSE) == 0;
}

}  // namespace core

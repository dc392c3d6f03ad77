#include "VelmoraCore/Eval.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace core {

void eval(const at::Tensor&) { std::atomic_signal_fence(std::memory_order_seq_cst); }
void eval(const std::vector<at::Tensor>&) { std::atomic_signal_fence(std::memory_order_seq_cst); }

namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Sum of one byte per page, so that the reads cannot be optimised away.
unsigned touchPages(const unsigned char* begin, std::size_t bytes) {
  unsigned sum = 0;
  const volatile unsigned char* p = begin;
  for (std::size_t off = 0; off < bytes; off += kPage) sum += p[off];
  if (bytes > 0) sum += p[bytes - 1];
  return sum;
}

}  // namespace

int64_t materialize(const std::vector<at::Tensor>& tensors) {
  int64_t total = 0;
  for (const auto& t : tensors) {
    if (!t.defined()) continue;
    std::size_t bytes = static_cast<std::size_t>(t.numel()) * t.element_size();
    auto* data = static_cast<unsigned char*>(t.data_ptr());
    if (bytes > 0 && data) {
      auto start = reinterpret_cast<uintptr_t>(data) & ~(uintptr_t(kPage) - 1);
      madvise(reinterpret_cast<void*>(start), bytes + (reinterpret_cast<uintptr_t>(data) - start),
              MADV_WILLNEED);
    }
  }
  static std::atomic<unsigned> sink{0};
  for (const auto& t : tensors) {
    if (!t.defined()) continue;
    std::size_t bytes = static_cast<std::size_t>(t.numel()) * t.element_size();
    if (bytes > 0) sink += touchPages(static_cast<const unsigned char*>(t.data_ptr()), bytes);
    total += static_cast<int64_t>(bytes);
  }
  return total;
}

}  // namespace core

#include "VelmoraCore/Eval.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace core {

void eval(const at::Tensor&) { std::atomic_signal_fence(std::memory_order_seq_cst); }
void eval(const std::vector<at::Tensor>&) { std::atomic_signal_fence(std::memory_order_seq_cst); }

namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Fills a mapping's page tables in one call where the kernel can (5.14 and later); the page
// walk below then finds every page present.
#ifdef MADV_POPULATE_READ
constexpr int kPopulate = MADV_POPULATE_READ;
#else
constexpr int kPopulate = MADV_WILLNEED;
#endif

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
  std::vector<std::pair<const unsigned char*, std::size_t>> spans;
  int64_t total = 0;
  for (const auto& t : tensors) {
    if (!t.defined()) continue;
    std::size_t bytes = static_cast<std::size_t>(t.numel()) * t.element_size();
    total += static_cast<int64_t>(bytes);
    if (bytes > 0 && t.data_ptr()) spans.emplace_back(static_cast<const unsigned char*>(t.data_ptr()), bytes);
  }
  static std::atomic<unsigned> sink{0};
  // One thread: filling page tables of one mapping from several threads contends (measured slower).
  unsigned sum = 0;
  for (auto [data, bytes] : spans) {
    auto start = reinterpret_cast<uintptr_t>(data) & ~(uintptr_t(kPage) - 1);
    madvise(reinterpret_cast<void*>(start), bytes + (reinterpret_cast<uintptr_t>(data) - start), kPopulate);
    sum += touchPages(data, bytes);
  }
  sink += sum;
  return total;
}

}  // namespace core

/*
 * Counts the bytes that ATen's CPU tensors hold by putting a size header in front of each block.
 * Allocation adds the size to an atomic counter and raises the peak; freeing reads the header back
 * and subtracts the same amount. The counters and the limit are process-wide atomics, so threads
 * can allocate and free without a lock.
 */
#include "VelmoraCore/Memory.hpp"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "Support/NumberText.hpp"

namespace core::memory {
namespace {

// Each block starts with a header of one alignment unit that records its size.
constexpr std::size_t kAlignment = 64;

std::atomic<int64_t> gActive{0};
std::atomic<int64_t> gPeak{0};
std::atomic<int64_t> gLimit{0};  // 0 until first read: physical memory
std::atomic<int64_t> gCacheLimit{0};
std::atomic<bool> gInstalled{false};

std::string gb(int64_t bytes) { return support::formatFixed(static_cast<double>(bytes) / 1e9, 2) + " GB"; }

int64_t limitValue() {
  int64_t limit = gLimit.load();
  // Zero means not yet read. The exchange stores the physical size only if the limit is still
  // zero, so a limit another thread has just set wins, and the reload returns it.
  if (limit == 0) {
    int64_t physical = physicalMemory();
    gLimit.compare_exchange_strong(limit, physical);
    limit = gLimit.load();
  }
  return limit;
}

void release(void* data) {
  if (!data) return;
  // The caller's pointer lies one alignment unit past the real block, and only the base may go to
  // free.
  unsigned char* base = static_cast<unsigned char*>(data) - kAlignment;
  std::size_t size = *reinterpret_cast<std::size_t*>(base);
  gActive.fetch_sub(static_cast<int64_t>(size));
  std::free(base);
}

// For 100 bytes this reserves 164, counts 100 and returns base + 64, which keeps the 64-byte
// alignment. The header isn't counted. Size zero gives null, which release ignores.
void* acquire(std::size_t size) {
  if (size == 0) return nullptr;
  const int64_t n = static_cast<int64_t>(size);
  const int64_t before = gActive.fetch_add(n);
  // The limit guides: crossing it hands the C library's kept memory back first, and the
  // allocation goes ahead (only the system itself can refuse it).
  const int64_t limit = limitValue();
  // Only the allocation that crosses the limit trims: with a limit of 1000, going from 900 to 1100
  // does, while going on from 1100 doesn't.
  if (before <= limit && before + n > limit) malloc_trim(0);
  void* base = nullptr;
  if (posix_memalign(&base, kAlignment, size + kAlignment) != 0) {
    gActive.fetch_sub(n);
    throw MemoryLimitError("out of memory: allocating " + gb(n) + " with " + gb(before) + " active");
  }
  *static_cast<std::size_t*>(base) = size;
  int64_t now = before + n, peak = gPeak.load();
  // A failed exchange reloads peak, so the loop ends once this thread's value is stored or another
  // has recorded one at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<unsigned char*>(base) + kAlignment;
}

struct CountingAllocator final : c10::Allocator {
  c10::DataPtr allocate(size_t n) const override {
    void* data = acquire(n);
    // Data and context are the same pointer, as c10 requires of an allocator that offers a raw
    // deleter.
    return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release; }
};

CountingAllocator gAllocator;

}  // namespace

void installCountingAllocator() {
  if (gInstalled.exchange(true)) return;
  c10::SetCPUAllocator(&gAllocator, /*priority=*/100);
}

bool countingAllocatorInstalled() { return gInstalled.load(); }

int64_t activeMemory() { return gActive.load(); }
int64_t peakMemory() { return gPeak.load(); }
void resetPeakMemory() { gPeak.store(gActive.load()); }

int64_t setMemoryLimit(int64_t bytes) {
  int64_t previous = limitValue();
  gLimit.store(bytes > 0 ? bytes : physicalMemory());
  return previous;
}
int64_t memoryLimit() { return limitValue(); }

int64_t setCacheLimit(int64_t bytes) { return gCacheLimit.exchange(bytes); }
int64_t cacheLimit() { return gCacheLimit.load(); }
int64_t cacheMemory() { return 0; }
void clearCache() { malloc_trim(0); }

int64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : INT64_MAX;
}

}  // namespace core::memory

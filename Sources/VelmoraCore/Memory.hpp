#pragma once
// The array memory of the process: a counting allocator installed as ATen's CPU allocator
// keeps exact active and peak byte counts under a memory limit that guides it. Free of ATen.
#include <cstdint>
#include <stdexcept>

namespace core {

// An allocation the system refused.
struct MemoryLimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace memory {

// Makes the counting allocator ATen's CPU allocator. Call once at start-up, before ATen
// allocates; tensors allocated before keep their own deleter.
void installCountingAllocator();
bool countingAllocatorInstalled();

// Bytes held by live tensors from the counting allocator.
int64_t activeMemory();
// Highest active memory since start or the last reset.
int64_t peakMemory();
void resetPeakMemory();

// The memory the process should stay within: an allocation that takes active memory past it
// first returns the memory the C library keeps, then goes ahead; it never fails for the limit
// (renders check their stages' peaks against their caps instead). Reads back as set; the
// default is the machine's physical memory. Returns the previous limit.
int64_t setMemoryLimit(int64_t bytes);
int64_t memoryLimit();

// Memory kept for reuse after tensors are freed: the allocator returns freed memory to the C
// library, which keeps some of it until `clearCache` trims it.
int64_t setCacheLimit(int64_t bytes);
int64_t cacheLimit();
int64_t cacheMemory();
void clearCache();

// Physical memory of the machine in bytes.
int64_t physicalMemory();

}  // namespace memory
}  // namespace core

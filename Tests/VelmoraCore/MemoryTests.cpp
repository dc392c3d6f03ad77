/*
 * Checks the byte counters of core::memory by reading them before and after tensors of known size
 * come and go. Tests compare against a starting value instead of zero, since other allocations may
 * be alive.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Memory.hpp"

namespace memory = core::memory;

namespace {

struct MemoryTest : ::testing::Test {
  void SetUp() override { memory::installCountingAllocator(); }
  // A limit of 0 returns to the default, so no limit carries over into the next test.
  void TearDown() override { memory::setMemoryLimit(0); }
};

}  // namespace

TEST_F(MemoryTest, ActiveAndPeakCountTensorBytesExactly) {
  const int64_t base = memory::activeMemory();
  memory::resetPeakMemory();
  {
    at::Tensor a = at::empty({1 << 20}, at::kFloat);
    // 2^20 floats of 4 bytes each are 4 << 20 bytes, with nothing added for alignment.
    EXPECT_EQ(memory::activeMemory() - base, 4 << 20);
    {
      at::Tensor b = at::empty({1 << 18}, at::kByte);
      EXPECT_EQ(memory::activeMemory() - base, (4 << 20) + (1 << 18));
    }
    EXPECT_EQ(memory::activeMemory() - base, 4 << 20);
    // The peak still includes b after its release; only a reset brings it down to the active
    // count.
    EXPECT_EQ(memory::peakMemory() - base, (4 << 20) + (1 << 18));
  }
  EXPECT_EQ(memory::activeMemory(), base);
  memory::resetPeakMemory();
  EXPECT_EQ(memory::peakMemory(), base);
}

TEST_F(MemoryTest, OpsAllocateThroughTheCountingAllocator) {
  at::Tensor x = at::ones({256, 256});
  memory::resetPeakMemory();
  const int64_t before = memory::peakMemory();
  at::Tensor y = at::matmul(x, x);
  // The result alone takes 262144 bytes; matmul may use scratch memory on top.
  EXPECT_GE(memory::peakMemory() - before, 256 * 256 * 4);
  EXPECT_EQ(y[0][0].item<float>(), 256.0f);
}

TEST_F(MemoryTest, TheLimitGuidesAllocationsPastItAndReadsBackAsSet) {
  const int64_t base = memory::activeMemory();
  memory::setMemoryLimit(base + (1 << 20));
  EXPECT_EQ(memory::memoryLimit(), base + (1 << 20));
  {
    // Four times the room the limit leaves, yet the allocation succeeds.
    at::Tensor t = at::empty({1 << 20}, at::kFloat);
    EXPECT_EQ(memory::activeMemory(), base + (4 << 20));
    EXPECT_EQ(memory::memoryLimit(), base + (1 << 20));
  }
  EXPECT_EQ(memory::activeMemory(), base);
  memory::setMemoryLimit(0);
  EXPECT_EQ(memory::memoryLimit(), memory::physicalMemory());
}

TEST_F(MemoryTest, CacheLimitReadsBack) {
  const int64_t previous = memory::setCacheLimit(4'000'000'000);
  EXPECT_EQ(memory::cacheLimit(), 4'000'000'000);
  memory::clearCache();
  memory::setCacheLimit(previous);
}

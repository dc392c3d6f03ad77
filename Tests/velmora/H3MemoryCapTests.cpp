// The memory cap of a command-line H3 render: the cache size rule, the limits it sets and
// reads back, the per-stage check and the verdict.
#include <gtest/gtest.h>

#include <cstdlib>

#include "H3/H3Prompt.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

namespace Cap = H3Render::MemoryCap;

// The cap, the limits and the environment variable are shared by the process, so each test starts
// from a reset cap and an unset variable. cacheBefore is initialised when the fixture is
// constructed, ahead of SetUp, so TearDown can restore the limit from before the test.
struct H3MemoryCap : ::testing::Test {
  int64_t cacheBefore = core::memory::cacheLimit();
  void SetUp() override {
    core::memory::installCountingAllocator();
    unsetenv("VELMORA_MLX_CACHE_GB");
    Cap::reset();
  }
  void TearDown() override {
    Cap::reset();
    unsetenv("VELMORA_MLX_CACHE_GB");
    core::memory::setMemoryLimit(0);
    core::memory::setCacheLimit(cacheBefore);
  }
  static std::string output(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(H3MemoryCap, TheCacheIsAnEighthUpToTwoGBOrTheOverride) {
  // The automatic cache is the smaller of an eighth of the cap and 2 GB, with 1 GB as 10^9 bytes:
  // 8 GB gives 1 GB, 16 GB gives exactly 2 GB, and 96 GB stays at 2 GB instead of 12.
  EXPECT_EQ(Cap::cacheLimit(8'000'000'000, {}), 1'000'000'000);
  EXPECT_EQ(Cap::cacheLimit(16'000'000'000, {}), 2'000'000'000);
  EXPECT_EQ(Cap::cacheLimit(96'000'000'000, {}), 2'000'000'000);
  // An override may pass 2 GB, up to half the cap: 48 of 96 is accepted and 49 is refused below.
  // -0 counts as zero, not as negative.
  const std::pair<const char*, int64_t> overrides[] = {{"0", 0}, {"32", 32'000'000'000}, {"48", 48'000'000'000},
                                                       {"-0", 0}};
  for (const auto& [value, cache] : overrides) {
    EXPECT_EQ(Cap::cacheLimit(96'000'000'000, {{"VELMORA_MLX_CACHE_GB", value}}), cache) << value;
  }
  for (const char* bad : {"49", "-1", "nan", "inf", "1e400", "bad", ""}) {
    try {
      Cap::cacheLimit(96'000'000'000, {{"VELMORA_MLX_CACHE_GB", bad}});
      ADD_FAILURE() << bad << " was taken";
    } catch (const SmokeError& e) {
      EXPECT_STREQ(e.what(), "VELMORA_MLX_CACHE_GB must be finite, nonnegative and at most half --memory-gb");
    }
  }
  EXPECT_THROW(
      {
        try {
          Cap::cacheLimit(0, {});
        } catch (const SmokeError& e) {
          EXPECT_STREQ(e.what(), "positive memory cap required");
          // Thrown again so that EXPECT_THROW still sees the exception after its text has been
          // checked.
          throw;
        }
      },
      SmokeError);
}

TEST_F(H3MemoryCap, SettingTheCapSetsLimitsThatReadBackAndPrintsThem) {
  const auto printed = output([] { Cap::set(32); });
  EXPECT_EQ(printed,
            "H3 memory configuration {\"cache_bytes\":2000000000,\"memory_bytes\":32000000000,\"override\":false}\n"
            "memory cap: 32.0 GB (ATen limit 32.0 GB, cache 2.0 GB)\n");
  EXPECT_EQ(core::memory::memoryLimit(), 32'000'000'000);
  EXPECT_EQ(core::memory::cacheLimit(), 2'000'000'000);
  EXPECT_EQ(Cap::bytes(), 32'000'000'000);

  setenv("VELMORA_MLX_CACHE_GB", "3", 1);
  EXPECT_NE(output([] { Cap::set(10); }).find("\"cache_bytes\":3000000000,\"memory_bytes\":10000000000,\"override\":true"),
            std::string::npos);
  // A refused cap changes nothing.
  setenv("VELMORA_MLX_CACHE_GB", "6", 1);
  // Half of 10 GB is 5, so an override of 6 is refused. At 1e300 GB the override would fit, but
  // the cap in bytes exceeds a 64-bit integer. The values set by the earlier 10 GB call must
  // survive both.
  EXPECT_THROW(Cap::set(10), SmokeError);
  EXPECT_THROW(Cap::set(1e300), SmokeError);
  EXPECT_EQ(Cap::bytes(), 10'000'000'000);
  EXPECT_EQ(core::memory::cacheLimit(), 3'000'000'000);
}

TEST_F(H3MemoryCap, StagesOverTheCapArePrintedAndFailTheVerdictWhileAllocationsGoOn) {
  // Before any cap, a check touches nothing.
  core::memory::resetPeakMemory();
  // Freeing these 4 MiB (2^20 floats of 4 bytes) leaves the peak above the memory in use, so a
  // check that reset the peak without a cap would be noticed.
  at::Tensor held = at::empty({1 << 20}, at::kFloat);
  const int64_t peak = core::memory::peakMemory();
  held.reset();
  EXPECT_EQ(output([] { Cap::check("sampled"); }), "");
  EXPECT_EQ(core::memory::peakMemory(), peak);
  EXPECT_EQ(output([] { Cap::verdict(); }), "");

  output([] { Cap::set(1e-6); });  // 1,000 bytes: a stage of 4 MB goes over, and still allocates
  {
    at::Tensor big = at::ones({1 << 20}, at::kFloat);
    EXPECT_EQ(big.sum().item<float>(), float(1 << 20));
  }
  const auto first = output([] { Cap::check("sampled"); });
  EXPECT_EQ(first.rfind("  OVER CAP: sampled peaked at ", 0), 0u) << first;
  EXPECT_NE(first.find(" GB, over 0.0 GB\n"), std::string::npos) << first;
  EXPECT_EQ(core::memory::peakMemory(), core::memory::activeMemory());  // reset for the next stage
  { at::Tensor again = at::ones({1 << 20}, at::kFloat); }
  output([] { Cap::check("decoded 5 frames"); });
  ASSERT_EQ(Cap::over().size(), 2u);
  EXPECT_EQ(Cap::over()[1].rfind("decoded 5 frames (", 0), 0u);
  try {
    // The verdict throws one error that lists the recorded stages in order. The cap of 1e-6 GB
    // reads as 0.0 because sizes are printed with one decimal.
    Cap::verdict();
    FAIL() << "the verdict passed";
  } catch (const h3::H3PromptError& e) {
    EXPECT_EQ(std::string(e.what()), "over the 0.0 GB cap: " + Cap::over()[0] + ", " + Cap::over()[1]);
  }

  // Under the cap nothing is recorded.
  Cap::reset();
  output([] { Cap::set(1e6); });
  core::memory::resetPeakMemory();
  EXPECT_EQ(output([] { Cap::check("encoded prompt (3 tokens)"); }), "");
  EXPECT_EQ(output([] { Cap::verdict(); }), "memory cap: every stage stayed under 1000000.0 GB\n");
}

}  // namespace
}  // namespace velmora

/*
 * Checks the arithmetic behind a worker's memory limits, from command-line options and probed
 * device memory to the room left under them, and the reading of its version file. Device output,
 * physical memory and meminfo text are passed in as values, so those expected numbers do not
 * depend on the machine. Gigabytes here are decimal, 10^9 bytes, while GPU totals come in MiB.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velmora/Worker/DeviceMemory.hpp"
#include "velmora/Worker/MemoryRules.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/Worker.hpp"
#include "velmora/Worker/WorkerOptions.hpp"

namespace velmora {
namespace {

// Shared by the tests in this process; a test that checks the lines clears it first, since others
// may have added to it.
std::vector<std::string> logged;
void record(const std::string& line) { logged.push_back(line); }

TEST(WorkerOptions, BudgetAndFloorInGigabytesLaterPairsWinning) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int64_t> budget;
    int64_t floor;
  };
  // Without --memory-gb there is no budget, rather than a budget of 0, while the floor defaults to
  // 8 GB. Fractions of a byte are cut: 0.0000000019 GB is 1.9 bytes and gives 1.
  std::vector<Case> cases = {
      {{}, std::nullopt, 8'000'000'000},
      {{"--memory-gb", "24"}, 24'000'000'000, 8'000'000'000},
      {{"--memory-gb", "24", "--memory-gb", "32"}, 32'000'000'000, 8'000'000'000},
      {{"--floor-gb", "2.5", "--memory-gb", "1e1"}, 10'000'000'000, 2'500'000'000},
      {{"--memory-gb", "0.0000000019"}, 1, 8'000'000'000},
  };
  for (const auto& c : cases) {
    auto options = WorkerOptions::parse(c.args);
    std::optional<int64_t> budget;
    if (options.memoryGB) budget = gigabytesToBytes(*options.memoryGB);
    EXPECT_EQ(budget, c.budget);
    EXPECT_EQ(gigabytesToBytes(options.floorGB), c.floor);
  }
}

TEST(WorkerOptions, BadOptionsGiveTheUsage) {
  // The value 1e10 parses as a number, but 1e10 GB is 1e19 bytes, past the int64_t maximum of
  // about 9.22e18.
  std::vector<std::vector<std::string>> cases = {
      {"--floor-gb"},          {"--floor-gb", "x"},       {"--memory-gb"},
      {"--other", "1"},        {"--memory-gb", "inf"},    {"--memory-gb", "nan"},
      {"--memory-gb", "1e10"}, {"--floor-gb", "8", "--memory-gb"},
  };
  for (const auto& args : cases) {
    try {
      WorkerOptions::parse(args);
      ADD_FAILURE() << "accepted " << args.front();
    } catch (const SmokeError& error) {
      EXPECT_STREQ(error.what(), "usage: velmora worker [--memory-gb N] [--floor-gb 8]");
    }
  }
}

DeviceProbes probes(std::optional<std::string> smi, int64_t physical = 64'000'000'000) {
  return {[smi] { return smi; }, [physical] { return physical; }};
}

TEST(DeviceMemory, GpuTotalGivesTheBudgetElsePhysicalMemoryIsUnified) {
  struct Case {
    std::optional<std::string> output;
    int64_t budget;
    bool unified;
  };
  // 81559 MiB is 85,520,809,984 bytes, and 2,000,000,000 less gives 83,520,809,984. The first
  // non-blank line counts, so the 40000 after it is ignored. Text that is not a whole number, or
  // overflows, falls back to physical memory with nothing taken off.
  std::vector<Case> cases = {
      {"81559\n", 83'520'809'984, false},
      {"\n  81559\t\n40000\n", 83'520'809'984, false},
      {"+81559", 83'520'809'984, false},
      {"[N/A]\n", 64'000'000'000, true},
      {"", 64'000'000'000, true},
      {"81559 MiB", 64'000'000'000, true},
      {"99999999999999999999", 64'000'000'000, true},
      {std::nullopt, 64'000'000'000, true},  // absent or failing
  };
  for (const auto& c : cases) {
    auto memory = deviceMemory(probes(c.output), record);
    EXPECT_EQ(memory.budget, c.budget) << c.output.value_or("absent");
    EXPECT_EQ(memory.unified, c.unified);
  }
}

TEST(DeviceMemory, TooSmallAGpuIsClampedToOneGigabyteAndSaysSo) {
  logged.clear();
  // 1500 MiB is 1,572,864,000 bytes, which less 2 GB is negative, so the budget is raised to 1 GB.
  auto memory = deviceMemory(probes("1500"), record);
  EXPECT_EQ(memory.budget, 1'000'000'000);
  EXPECT_FALSE(memory.unified);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("1500 MiB"), std::string::npos);
}

TEST(DeviceMemory, UnifiedLimitsLeaveTheFloorAndEightGigabytes) {
  logged.clear();
  // 128 GB less the 8 GB floor and 8 GB more leaves 112 GB; with 16 GB the same sum is 0, so the
  // limit is raised to 1 GB and logged.
  auto limits = unifiedMemoryLimits(128'000'000'000, 8, record);
  EXPECT_EQ(limits.memoryLimit, 112'000'000'000);
  EXPECT_EQ(limits.cacheLimit, 4'000'000'000);
  EXPECT_TRUE(logged.empty());
  limits = unifiedMemoryLimits(16'000'000'000, 8, record);
  EXPECT_EQ(limits.memoryLimit, 1'000'000'000);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("limiting memory to 1.0 GB"), std::string::npos);
}

TEST(MemoryRules, MemAvailableReadsTheKilobytesOfItsLine) {
  struct Case {
    std::string text;
    std::optional<int64_t> bytes;
  };
  // The first MemAvailable line wins: 5 kB is 5 times 1024, or 5120 bytes. A number joined to the
  // colon does not count.
  std::vector<Case> cases = {
      {"MemTotal:  32000000 kB\nMemAvailable:   16384000 kB\n", 16'777'216'000},
      {"MemAvailable: 5 kB\nMemAvailable: 7 kB\n", 5120},
      {"MemTotal: 1 kB\n", std::nullopt},
      {"MemAvailable:\n", std::nullopt},
      {"MemAvailable: lots kB\n", std::nullopt},
      {"MemAvailable:16384000 kB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemAvailable(c.text), c.bytes) << c.text;
  EXPECT_FALSE(readMemAvailable("/nonexistent/meminfo"));
}

TEST(MemoryRules, RoomIsBudgetLessResidentCappedByAvailableLessFloorOnUnifiedMemory) {
  // Budget 100 less resident 60 is 40; on unified memory, available 20 less floor 10 caps it at
  // 10. An unknown available figure sets no cap, and kNoBudget stays as it is instead of losing
  // 60.
  EXPECT_EQ(roomFor(100, 60, false, 10, 20), 40);
  EXPECT_EQ(roomFor(100, 60, true, 10, 20), 10);
  EXPECT_EQ(roomFor(100, 60, true, 10, std::nullopt), 40);
  EXPECT_EQ(roomFor(kNoBudget, 60, false, 10, 20), kNoBudget);
  EXPECT_EQ(roomFor(kNoBudget, 60, true, 10, 20), 10);
}

TEST(WorkerVersion, TrimmedFileContentsOrDev) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-version-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "VERSION") << "\n  1.4.2 \r\n";
  EXPECT_EQ(Worker::version((dir / "VERSION").string()), "1.4.2");
  EXPECT_EQ(Worker::version((dir / "missing").string()), "dev");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora

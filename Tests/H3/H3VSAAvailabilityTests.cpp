// The availability check reads its switches once per process; ctest runs each test alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "FreshProcess.hpp"
#include "H3/H3VSAAvailability.hpp"
#include "H3/H3VSAInt8.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"

using h3::H3VSAAvailability;
using h3::H3VSAInt8;

namespace {

// A gate that passes and a probe that records the settings it ran with and answers from a script.
struct Recorder {
  // One entry per probe call, holding the stage flag and query block count in force at that
  // moment, so the order of candidates can be compared as a whole.
  std::vector<std::pair<bool, int64_t>> runs;
  std::vector<int> script;  // per run: 0 wrong results, 1 passes, 2 throws
  bool gateAsked = false;
  H3VSAAvailability::Seams seams(bool gate = true) {
    // Both lambdas hold this recorder's address, so it has to stay alive and in place until the
    // check has returned.
    return {[this, gate] {
              gateAsked = true;
              return gate;
            },
            [this] {
              runs.emplace_back(H3VSAInt8::stageKV(), H3VSAInt8::denseQueryBlocksPerGroup());
              // The run is recorded first, so size minus one is its index in the script. Runs past
              // the script's end count as 0, and an empty script therefore fails each probe.
              const int what = runs.size() <= script.size() ? script[runs.size() - 1] : 0;
              if (what == 2) throw std::runtime_error("kernel launch refused");
              // The sparse flag is true in both answers, so only the dense error, 0.01 against
              // 0.05, separates a pass from a failure.
              return what == 1 ? H3VSAAvailability::Probe{0.01f, true} : H3VSAAvailability::Probe{0.05f, true};
            }};
  }
};

using Runs = std::vector<std::pair<bool, int64_t>>;

}  // namespace

TEST(H3VSAAvailability, OffSwitchNotesAndRunsNothing) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_METAL_ATTN", "off", 1);
    Recorder r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(H3VSAAvailability::check(r.seams()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "note: VELMORA_METAL_ATTN=off, INT8 attention kernels disabled\n");
    EXPECT_FALSE(r.gateAsked);
    EXPECT_TRUE(r.runs.empty());
    // Only the exact lower-case word switches the kernels off. These three values go on to the
    // gate, which answers false here, so the CPU note replaces the switch's note and proves how
    // far the check came.
    for (const char* other : {"OFF", "0", ""}) {
      setenv("VELMORA_METAL_ATTN", other, 1);
      Recorder g;
      testing::internal::CaptureStdout();
      EXPECT_FALSE(H3VSAAvailability::check(g.seams(false)));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "note: INT8 attention on CPUs needs AVX-512 VNNI and BW, or AVX2 and FMA\n") << other;
      EXPECT_TRUE(g.runs.empty());
    }
  });
}

TEST(H3VSAAvailability, StagingOffTriesDeviceReadsWithFourThenOne) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_METAL_ATTN_STAGE", "0", 1);
    unsetenv("VELMORA_METAL_ATTN_QBS");
    Recorder r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(H3VSAAvailability::check(r.seams()));
    const std::string out = testing::internal::GetCapturedStdout();
    // The script is empty, so both candidates fail. Staging stays off in each, and the unset count
    // starts from its default of 4 before it falls to 1.
    EXPECT_EQ(r.runs, (Runs{{false, 4}, {false, 1}}));
    EXPECT_EQ(out,
              "note: INT8 attention (device K/V reads) gives wrong results on this CPU (dense rel err 0.050, sparse finite yes)\n"
              "note: INT8 attention (device K/V reads) gives wrong results on this CPU (dense rel err 0.050, sparse finite yes)\n");
    // A check that fails altogether still leaves the settings of its last candidate in force.
    EXPECT_FALSE(H3VSAInt8::stageKV());
    EXPECT_EQ(H3VSAInt8::denseQueryBlocksPerGroup(), 1);
  });
}

TEST(H3VSAAvailability, OneQueryTileWithStagingSkipsTheRepeat) {
  h3test::inFreshProcess([] {
    unsetenv("VELMORA_METAL_ATTN_STAGE");
    setenv("VELMORA_METAL_ATTN_QBS", "1", 1);
    Recorder r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(H3VSAAvailability::check(r.seams()));
    const std::string out = testing::internal::GetCapturedStdout();
    // With a count of 1 the step from the asked count down to 1 would repeat the same pair, so the
    // next candidate turns staging off instead.
    EXPECT_EQ(r.runs, (Runs{{true, 1}, {false, 1}}));
    EXPECT_NE(out.find("(staged K/V tiles, 1 query blocks per group)"), std::string::npos);
  });
}

TEST(H3VSAAvailability, AFailingFirstCandidateLeavesTheSecondsSettings) {
  h3test::inFreshProcess([] {
    unsetenv("VELMORA_METAL_ATTN_STAGE");
    setenv("VELMORA_METAL_ATTN_QBS", "6", 1);
    Recorder r;
    // The first probe throws and the second passes. The check has to catch the exception, print
    // its text in a note and go on; the passing candidate prints nothing.
    r.script = {2, 1};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(H3VSAAvailability::check(r.seams()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "note: INT8 attention (staged K/V tiles, 6 query blocks per group) failed here: kernel launch refused\n");
    EXPECT_EQ(r.runs, (Runs{{true, 6}, {true, 1}}));
    EXPECT_TRUE(H3VSAInt8::stageKV());
    EXPECT_EQ(H3VSAInt8::denseQueryBlocksPerGroup(), 1);
  });
}

TEST(H3VSAAvailability, QueryTilesPerGroupReadsOnlyWholeNumbersFromOne) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{nullptr, 4}, {"", 4}, {"x", 4}, {"0", 4}, {"-3", 4}, {"2.5", 4}, {" 3", 4},
               {"3 ", 4},    {"+2", 2}, {"7", 7}, {"1", 1}};
  for (const auto& c : cases) EXPECT_EQ(H3VSAInt8::parseQueryBlocks(c.text), c.value) << (c.text ? c.text : "(unset)");
}

TEST(H3VSAAvailability, ThisMachinesAnswerFollowsItsInstructions) {
  // An "off" inherited from the shell would end the check before the CPU is looked at.
  unsetenv("VELMORA_METAL_ATTN");
  testing::internal::CaptureStdout();
  const bool available = H3VSAAvailability::attentionKernelsAvailable();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(H3VSAAvailability::metalAttentionAvailable(), available);
  // From AVX2 upwards the real probe has to pass too, so a failure prints the captured notes to
  // show which candidate went wrong.
  if (core::cpuClassAtLeast(core::CpuClass::avx2)) {
    EXPECT_TRUE(available) << out;
  } else {
    EXPECT_FALSE(available);
    EXPECT_EQ(out, "note: INT8 attention on CPUs needs AVX-512 VNNI and BW, or AVX2 and FMA\n");
  }
}

// A class without the kernels' instructions (forced here) shuts the gate before any probe runs.
TEST(H3VSAAvailability, AClassBelowAvx2ShutsTheGate) {
  unsetenv("VELMORA_METAL_ATTN");
  // The ceiling lasts as long as this object, so it must be in scope before the check asks the
  // real gate.
  const core::CpuClassCeiling portable(core::CpuClass::portable);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(H3VSAAvailability::check(H3VSAAvailability::realSeams()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "note: INT8 attention on CPUs needs AVX-512 VNNI and BW, or AVX2 and FMA\n");
}

// h3-metal-check and the H3 diagnostics self-check it runs: the gate, the whole sequence through
// the program with every optional line switched on, and the diagnostics alone in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Checks/H3DiagnosticsCheck.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

// Runs h3-metal-check as a separate process in a known environment. The switches below are unset
// first, so a value exported in the developer's shell can't change the expected text; a test's own
// variables may name the same switches and must win over the unset list.
support::RunResult metalCheck(const std::map<std::string, std::string>& variables) {
  support::SpawnOptions options;
  options.unsetEnvironment = {"VELMORA_METAL_H3_INT8", "VELMORA_METAL_H3_COUNTS", "VELMORA_STEPPROFILE",
                              "VELMORA_MLX_CACHE_GB", "VELMORA_H3_ATTN_TRACE", "VELMORA_METAL_H3_SELECTION"};
  options.setEnvironment = variables;
  return test::runProgram(test::builtProgram(), {"h3-metal-check"}, 300, options);
}

// Returns the digits as text, or an empty string when no complete fingerprint line is found. The
// tests don't fix the number itself; they read it from one run and expect it again elsewhere.
std::string fingerprintOf(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("H3 contained attention fingerprint ([0-9]+)\n")) ? m[1].str() : "";
}

TEST(H3MetalCheck, OffTheGateItRefusesBeforePrintingAnything) {
  // The gate stays shut both with the variable missing and with "true". The single message names
  // the CPU and the variable together, so this test needs no CPU skip.
  for (const auto& variables : {std::map<std::string, std::string>{},
                                std::map<std::string, std::string>{{"VELMORA_METAL_H3_INT8", "true"}}}) {
    const auto r = metalCheck(variables);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: requires AVX-512 VNNI or AVX2 and VELMORA_METAL_H3_INT8=1\n");
  }
}

// With the counts required, the cache read-back and the attention trace: every line in order.
TEST(H3MetalCheck, RunsEverySelfCheckThenTheInt8KernelChecks) {
  // On a CPU whose fastest path is portable, the variable alone doesn't open the gate, so the run
  // below would end in the refusal tested above.
  if (core::int8::fastestPath() == core::int8::Path::portable) GTEST_SKIP() << "this CPU lacks AVX-512 VNNI and AVX2";
  // The sizes are decimal gigabytes: 32 here comes back as cache_bytes 32000000000 in the expected
  // text.
  const auto r = metalCheck({{"VELMORA_METAL_H3_INT8", "1"}, {"VELMORA_METAL_H3_COUNTS", "1"},
                             {"VELMORA_MLX_CACHE_GB", "32"}, {"VELMORA_H3_ATTN_TRACE", "1"}});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  const std::string print = fingerprintOf(r.out);
  ASSERT_FALSE(print.empty()) << r.out;
  // The trace's JSON is cut to {} because its contents aren't fixed here. The dot doesn't match a
  // line feed, so a second trace line would survive as a line of its own and fail the comparison.
  const std::string out = std::regex_replace(r.out, std::regex("H3 attention trace \\{.*\\}\n"), "H3 attention trace {}\n");
  EXPECT_EQ(out,
            "H3 shared refined text round-trip, mismatch and overwrite checks PASS\n"
            "H3 cache policy defaults, bounds and invalid requests PASS\n"
            "H3 memory configuration {\"cache_bytes\":32000000000,\"memory_bytes\":96000000000,\"override\":true}\n"
            "memory cap: 96.0 GB (ATen limit 96.0 GB, cache 32.0 GB)\n"
            "H3 actual MLX memory/cache read-back PASS\n"
            "H3 main-only resident fallback policy and exact resident arithmetic PASS\n"
            "H3 attention trace {}\n"
            "H3 contained attention fingerprint " + print + "\n"
            "H3 attention identities/reset and repeated identical inputs PASS\n"
            "H3 bounded block trace repeated/empty segments and snapshot ownership PASS\n"
            "H3 precision finite/nonfinite metrics PASS\n"
            "Metal H3 quantization + BF16 GEMM PASS M=17 N=67 K=256\n"
            "Metal H3 quantization + BF16 GEMM PASS M=17 N=67 K=5376\n"
            "Metal H3 quantization + BF16 GEMM PASS M=17 N=67 K=14336\n"
            "Metal H3 eligible Int8Linear + bias + static tile + scoped dispatch PASS\n"
            "Metal H3 scale rounding PASS; generic availability=false\n");
  // Searches the uncut output, since the replacement above removed the JSON from the copy.
  EXPECT_NE(r.out.find("\"kind\":\"lists\""), std::string::npos) << r.out;

  // Alone and without the cache request it prints four lines, the same fingerprint among them.
  unsetenv("VELMORA_MLX_CACHE_GB");
  testing::internal::CaptureStdout();
  // Runs inside the test process, so it reads this process's environment. Getting the same
  // fingerprint as the child process shows that it depends on neither the process nor the cache
  // request.
  H3DiagnosticsCheck::run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "H3 cache policy defaults, bounds and invalid requests PASS\n"
            "H3 main-only resident fallback policy and exact resident arithmetic PASS\n"
            "H3 contained attention fingerprint " + print + "\n"
            "H3 attention identities/reset and repeated identical inputs PASS\n");
}

// A refused cache request ends the check with the memory cap's error, the limits and the cap of
// an earlier render as they were.
TEST(H3DiagnosticsCheck, ARefusedCacheRequestLeavesTheLimitsAsTheyWere) {
  // Kept for the end of the test, because the calls below change limits that later tests in this
  // process would inherit.
  const int64_t memoryBefore = core::memory::memoryLimit(), cacheBefore = core::memory::cacheLimit();
  unsetenv("VELMORA_MLX_CACHE_GB");
  testing::internal::CaptureStdout();
  H3Render::MemoryCap::set(4);
  testing::internal::GetCapturedStdout();
  // Read again after the 4 GB cap is set: these values, not the ones from the start, are what the
  // refused request must leave alone.
  const int64_t memory = core::memory::memoryLimit(), cache = core::memory::cacheLimit();
  // The full run above reports 96 GB of memory, half of which is 48, so 49 is just over the bound.
  setenv("VELMORA_MLX_CACHE_GB", "49", 1);
  // Stays in place if nothing is thrown, so a missing refusal shows up as a readable difference.
  std::string error = "(passed)";
  testing::internal::CaptureStdout();
  try {
    H3DiagnosticsCheck::run();
  } catch (const SmokeError& e) {
    error = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("VELMORA_MLX_CACHE_GB");
  EXPECT_EQ(error, "VELMORA_MLX_CACHE_GB must be finite, nonnegative and at most half --memory-gb");
  // The policy line is there and nothing after it, which places the refusal between the first
  // check and the next.
  EXPECT_EQ(out, "H3 cache policy defaults, bounds and invalid requests PASS\n");
  EXPECT_EQ(core::memory::memoryLimit(), memory);
  EXPECT_EQ(core::memory::cacheLimit(), cache);
  EXPECT_EQ(H3Render::MemoryCap::bytes(), 4'000'000'000);
  // The cap goes first and both limits are then written explicitly, so they end at their starting
  // values whatever the reset does to them.
  H3Render::MemoryCap::reset();
  core::memory::setMemoryLimit(memoryBefore);
  core::memory::setCacheLimit(cacheBefore);
}

}  // namespace
}  // namespace velmora

/*
 * Tests the developer modes wrapped around one H3 model call: repeating a forward to see whether
 * it is reproducible, and comparing the fast int8 kernels with the reference path. Both are chosen
 * by environment variables and report through lines on standard output that start with a fixed
 * prefix followed by JSON. The tests pass a small body in place of the model, capture the output,
 * and check the records, the number of body calls and the returned pair. Several of them run in a
 * process of their own, because variables and call numbering outlive a single test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "FreshProcess.hpp"
#include "H3/H3PrecisionCheck.hpp"
#include "H3/H3Profile.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"

using h3::Environment;
using h3::H3ForwardRepeat;
using h3::H3PrecisionCheck;
using Pair = h3::H3ForwardRepeat::Pair;

namespace {

// Lines without the prefix are skipped, but a matching line with malformed JSON throws and fails
// the test.
std::vector<nlohmann::json> records(const std::string& out, const std::string& prefix) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  return found;
}

// Keeps the order in which the three kinds of record were printed. The prefix "precision " has 10
// characters, so for "precision timing " the substring starts at 10 and takes 17 − 11 = 6, which
// drops the trailing space.
std::vector<std::string> kinds(const std::string& out) {
  std::vector<std::string> k;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    for (const char* p : {"precision timing ", "precision repeat ", "precision quality "})
      if (line.rfind(p, 0) == 0) k.push_back(std::string(p).substr(10, std::string(p).size() - 11));
  return k;
}

// A fake fast-kernel layer: counts one dispatch while the switch is on, as the profiler's forward
// start clears the counters; native runs answer slightly differently.
Pair countingBody() {
  // The counters are cleared on each run, so a native run reports exactly one call and a reference
  // run zero, however many came before.
  core::Int8GEMM::resetMetalH3Counts();
  const bool native = core::Int8MetalH3::dispatchEnabled();
  if (native) core::Int8MetalH3::counts().add(core::Int8MetalH3::shapeKey(512, 21504, 5376));
  // The gap of 0.001 in video, doubled in the second tensor, is the difference that the quality
  // records must report.
  const at::Tensor v = at::full({2, 3}, native ? 1.001f : 1.0f);
  return {v, v * 2};
}

}  // namespace

TEST(H3ForwardRepeat, ConfigurationFromTheEnvironment) {
  using C = H3ForwardRepeat::Configuration;
  const std::string R = "VELMORA_H3_FORWARD_REPEATS", S = "VELMORA_H3_REPEAT_SIGMA";
  EXPECT_EQ(H3ForwardRepeat::configuration({}), std::nullopt);
  // The σ defaults to 0.5 when only the repeat count is given.
  EXPECT_EQ(H3ForwardRepeat::configuration({{R, "2"}}), (C{2, 0.5f}));
  EXPECT_EQ(H3ForwardRepeat::configuration({{R, "8"}, {S, "0"}}), (C{8, 0.0f}));
  EXPECT_EQ(H3ForwardRepeat::configuration({{R, "+3"}, {S, "1"}}), (C{3, 1.0f}));
  // The count must be a whole number from 2 to 8 with no spaces, though a plus sign is accepted
  // above. σ must be finite and within 0 to 1, and giving it without a count is an error too.
  const std::vector<Environment> refused{{{R, "1"}},          {{R, "9"}},           {{R, " 3"}},
                                         {{R, "3.0"}},        {{R, ""}},            {{R, "three"}},
                                         {{S, "0.5"}},        {{R, "3"}, {S, "1.5"}}, {{R, "3"}, {S, "-0.1"}},
                                         {{R, "3"}, {S, "nan"}}, {{R, "3"}, {S, "inf"}}, {{R, "3"}, {S, " 0.5"}}};
  for (const auto& env : refused) {
    try {
      H3ForwardRepeat::configuration(env);
      ADD_FAILURE() << "accepted " << nlohmann::json(env).dump();
    } catch (const H3ForwardRepeat::ConfigurationError& e) {
      // The message has to name one of the variables, so the user can tell which setting to
      // correct.
      EXPECT_NE(std::string(e.what()).find("VELMORA_H3_"), std::string::npos) << e.what();
    }
  }
}

TEST(H3ForwardRepeat, ValidateRefusesConflictingSwitchesAndRuns) {
  // VELMORA_STEPPROFILE is present but 0, which does not count as a conflict; the loop below sets
  // it to 1 and expects a refusal.
  const Environment e0{{"VELMORA_H3_FORWARD_REPEATS", "3"}, {"VELMORA_METAL_H3_COUNTS", "1"}, {"VELMORA_STEPPROFILE", "0"}};
  EXPECT_NO_THROW(H3ForwardRepeat::validate(e0, true, true, 0));
  // Without a repeat request the other arguments do not matter, so values refused further down
  // pass here.
  EXPECT_NO_THROW(H3ForwardRepeat::validate({}, false, false, 0.5f));
  for (const char* key : {"VELMORA_STEPPROFILE", "VELMORA_METAL_H3_CHECK", "VELMORA_CAPTURE_QKV",
                          "VELMORA_H3_BLOCK_TRACE", "VELMORA_ROUTE_STEPS"}) {
    Environment env = e0;
    env[key] = "1";
    try {
      H3ForwardRepeat::validate(env, true, true, 0);
      ADD_FAILURE() << key << " accepted";
    } catch (const H3ForwardRepeat::ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  Environment noCounts = e0;
  // Repeating requires the dispatch counters, so their absence is refused just like a conflicting
  // switch.
  noCounts.erase("VELMORA_METAL_H3_COUNTS");
  EXPECT_THROW(H3ForwardRepeat::validate(noCounts, true, true, 0), H3ForwardRepeat::ConfigurationError);
  EXPECT_THROW(H3ForwardRepeat::validate(e0, false, true, 0), H3ForwardRepeat::ConfigurationError);
  EXPECT_THROW(H3ForwardRepeat::validate(e0, true, false, 0), H3ForwardRepeat::ConfigurationError);
  EXPECT_THROW(H3ForwardRepeat::validate(e0, true, true, 0.1f), H3ForwardRepeat::ConfigurationError);
  // A count of 0 is an invalid request, not a way to turn the mode off.
  EXPECT_THROW(H3ForwardRepeat::validate({{"VELMORA_H3_FORWARD_REPEATS", "0"}}, true, true, 0),
               H3ForwardRepeat::ConfigurationError);
}

TEST(H3ForwardRepeat, EvaluateComparesRepetitionsByteForByte) {
  const at::Tensor x = at::tensor({1.0f, 2.0f, 3.0f});
  int calls = 0;
  std::vector<nlohmann::json> seen;
  const auto observe = [&](nlohmann::json& r) { seen.push_back(r); };
  const Pair out = H3ForwardRepeat::evaluate(3, {x}, [&] {
    ++calls;
    return Pair{x + 1, x * 2};
  }, observe);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(seen.size(), 3u);
  // The first run has nothing to be compared with, so its result is null rather than true.
  EXPECT_TRUE(seen[0]["repeat_exact"].is_null());
  EXPECT_EQ(seen[0]["first_for_state"], true);
  EXPECT_EQ(seen[1]["repeat_exact"], true);
  EXPECT_EQ(seen[2]["repeat_exact"], true);
  EXPECT_EQ(seen[2]["repeat"], 2);
  EXPECT_EQ(seen[2]["nonfinite"], 0);
  EXPECT_TRUE(at::equal(out.first, at::tensor({2.0f, 3.0f, 4.0f})));
  // The body must leave its inputs untouched, or later repeats would start from another state.
  EXPECT_TRUE(at::equal(x, at::tensor({1.0f, 2.0f, 3.0f})));

  seen.clear();
  int n = 0;
  H3ForwardRepeat::evaluate(2, {}, [&] {
    // 0.0 and −0.0 compare equal as numbers but differ in the sign bit, so this pair tells a byte
    // comparison from a numeric one.
    const at::Tensor z = at::full({1}, n++ ? -0.0f : 0.0f);
    return Pair{z, z};
  }, observe);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["repeat_exact"], false);
  seen.clear();
  const float inf = std::numeric_limits<float>::infinity();
  // Counted over both tensors: one infinity in the first and one NaN in the second make 2.
  H3ForwardRepeat::evaluate(1, {}, [&] { return Pair{at::tensor({inf, 1.0f}), at::tensor({NAN})}; }, observe);
  EXPECT_EQ(seen[0]["nonfinite"], 2);
  EXPECT_THROW(H3ForwardRepeat::evaluate(0, {}, countingBody, observe), std::invalid_argument);
}

TEST(H3ModelCall, WithoutASwitchTheBodyRunsOnceAndItsResultComesBack) {
  // The variables may be set in the environment that starts the tests, so they are cleared before
  // checking the default path.
  unsetenv("VELMORA_METAL_H3_CHECK");
  unsetenv("VELMORA_H3_FORWARD_REPEATS");
  unsetenv("VELMORA_H3_REPEAT_SIGMA");
  const at::Tensor v = at::ones({2}), a = at::zeros({3});
  int calls = 0;
  testing::internal::CaptureStdout();
  const Pair out = H3PrecisionCheck::forward(0.5f, 0, "base", false, {v}, [&] {
    ++calls;
    return Pair{v, a};
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(calls, 1);
  // The very tensors come back, so the wrapper makes no copy when no mode is on.
  EXPECT_TRUE(out.first.is_same(v));
  EXPECT_TRUE(out.second.is_same(a));
}

TEST(H3ModelCall, ForwardRepeatsTheChosenStepOnly) {
  // The records are expected to number calls from 0, so no earlier test may have made a model call
  // in the same process.
  h3test::inFreshProcess([] {
    unsetenv("VELMORA_METAL_H3_CHECK");
    unsetenv("VELMORA_STEPPROFILE");
    setenv("VELMORA_H3_FORWARD_REPEATS", "4", 1);
    unsetenv("VELMORA_H3_REPEAT_SIGMA");
    setenv("VELMORA_METAL_H3_COUNTS", "1", 1);
    const at::Tensor x = at::ones({4});
    int calls = 0;
    const auto body = [&] {
      ++calls;
      return Pair{x * 2, x * 3};
    };
    testing::internal::CaptureStdout();
    H3PrecisionCheck::forward(0.5f, 0, "base", false, {x}, body);
    H3PrecisionCheck::forward(0.3f, 0, "base", false, {x}, body);
    const auto lines = records(testing::internal::GetCapturedStdout(), "H3 forward repeat ");
    // σ 0.5 matches the default and runs four times, σ 0.3 runs once, which makes 5. The single
    // run still writes a record, with call 1 and repeat 0.
    EXPECT_EQ(calls, 5);
    ASSERT_EQ(lines.size(), 5u);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(lines[static_cast<size_t>(r)]["repeat"], r);
      EXPECT_EQ(lines[static_cast<size_t>(r)]["call"], 0);
      EXPECT_EQ(lines[static_cast<size_t>(r)]["sigma"], 0.5);
    }
    EXPECT_EQ(lines[1]["repeat_exact"], true);
    EXPECT_EQ(lines[4]["call"], 1);
    EXPECT_EQ(lines[4]["repeat"], 0);
    EXPECT_TRUE(lines[4]["repeat_exact"].is_null());
    for (const char* key : {"active_bytes", "cache_bytes", "dispatch_counts", "native_calls", "process_peak_bytes", "seconds"})
      EXPECT_TRUE(lines[0].contains(key)) << key;
    // A violated requirement fails the call instead of going on.
    EXPECT_THROW(H3PrecisionCheck::forward(0.5f, 0.2f, "base", false, {x}, body), h3::H3DeveloperModeError);
    EXPECT_THROW(H3PrecisionCheck::forward(0.5f, 0, "base", true, {x}, body), h3::H3DeveloperModeError);
  });
}

class H3PrecisionCheckOff : public testing::TestWithParam<const char*> {};

// Near misses such as a leading space or zero must leave the mode off; the value is not parsed as
// a number or a boolean.
TEST_P(H3PrecisionCheckOff, OnlyTheExactValueOneSwitchesItOn) {
  setenv("VELMORA_METAL_H3_CHECK", GetParam(), 1);
  unsetenv("VELMORA_H3_FORWARD_REPEATS");
  EXPECT_FALSE(H3PrecisionCheck::enabled());
}

INSTANTIATE_TEST_SUITE_P(Spellings, H3PrecisionCheckOff, testing::Values("true", "01", " 1"));

TEST(H3PrecisionCheck, RunPatternsRecordsAndTheReferenceResult) {
  testing::internal::CaptureStdout();
  // compare takes no step argument, yet the records below expect steps 0, 1 and 2, so the count is
  // kept between calls. A compare made earlier in the same process would shift these numbers and
  // the first_use flags.
  H3PrecisionCheck::compare(0.3f, "base", {}, countingBody);
  H3PrecisionCheck::compare(0.7f, "refine", {}, countingBody);
  const Pair out = H3PrecisionCheck::compare(0.5f, "base", {}, countingBody);
  const std::string text = testing::internal::GetCapturedStdout();
  // The caller gets the reference result, 1.0, and not the native 1.001, so checking does not
  // alter the sampling.
  EXPECT_TRUE(at::equal(out.first, at::full({2, 3}, 1.0f)));
  const auto timing = records(text, "precision timing ");
  ASSERT_EQ(timing.size(), 8u);
  std::vector<bool> native;
  for (const auto& t : timing) native.push_back(t["native"]);
  // Steps 0 and 1 run the two paths once each in opposite order. The step at σ 0.5 runs reference,
  // native, native, reference, which gives 2 + 2 + 4 = 8 records.
  EXPECT_EQ(native, (std::vector<bool>{false, true, true, false, false, true, true, false}));
  // first_use is set once per path: record 0 is the first reference run and record 1 the first
  // native one, so record 2 has it off.
  EXPECT_EQ(timing[0]["first_use"], true);
  EXPECT_EQ(timing[1]["first_use"], true);
  EXPECT_EQ(timing[2]["first_use"], false);
  EXPECT_EQ(timing[2]["step"], 1);
  EXPECT_EQ(timing[2]["phase"], "refine");
  EXPECT_EQ(timing[5]["native_calls"], 1);
  EXPECT_EQ(timing[4]["native_calls"], 0);
  EXPECT_EQ(timing[4]["selection"], "all");
  EXPECT_EQ(timing[7]["repeat"], 3);
  // σ 0.5: timing, timing, repeat, timing, repeat, timing, quality.
  const auto order = kinds(text);
  const std::vector<std::string> last(order.end() - 7, order.end());
  EXPECT_EQ(last, (std::vector<std::string>{"timing", "timing", "repeat", "timing", "repeat", "timing", "quality"}));
  const auto repeats = records(text, "precision repeat ");
  ASSERT_EQ(repeats.size(), 2u);
  // The third run repeats the native path and the fourth the reference path, so the two repeat
  // records appear in that order. The fake is constant per path, hence a difference of exactly 0.
  EXPECT_EQ(repeats[0]["native"], true);
  EXPECT_EQ(repeats[0]["video"]["relative_l2"], 0.0);
  EXPECT_EQ(repeats[1]["native"], false);
  const auto quality = records(text, "precision quality ");
  ASSERT_EQ(quality.size(), 3u);
  // The native 1.001 against the reference 1.0; the margin of 1e-6 absorbs the float rounding of
  // 1.001.
  EXPECT_NEAR(quality[2]["video"]["max_abs"].get<double>(), 0.001, 1e-6);
  EXPECT_EQ(quality[2]["step"], 2);

  // A body that never reaches a fast kernel contradicts a native run.
  const auto dense = [] {
    core::Int8GEMM::resetMetalH3Counts();
    return Pair{at::ones({1}), at::ones({1})};
  };
  testing::internal::CaptureStdout();
  EXPECT_THROW(H3PrecisionCheck::compare(0.2f, "base", {}, dense), h3::H3DeveloperModeError);
  // The throw leaves the capture open. It has to be closed here, since gtest allows only one
  // capture of standard output at a time.
  testing::internal::GetCapturedStdout();
}

TEST(H3PrecisionCheck, MetricsAndTheirSelfTest) {
  const at::Tensor x = at::tensor({1.0f, -2.0f, 3.0f});
  const auto self = H3PrecisionCheck::metrics(x, x);
  EXPECT_EQ(self["relative_l2"], 0.0);
  EXPECT_NEAR(self["cosine"].get<double>(), 1.0, 1e-12);
  EXPECT_EQ(self["max_abs"], 0.0);
  EXPECT_EQ(self["nonfinite_candidate"], 0);
  // Two zero tensors would give 0/0 in both ratios; the metrics define these cases as 0.
  const auto zeros = H3PrecisionCheck::metrics(at::zeros({4}), at::zeros({4}));
  EXPECT_EQ(zeros["relative_l2"], 0.0);
  EXPECT_EQ(zeros["cosine"], 0.0);
  const auto bad = H3PrecisionCheck::metrics(at::tensor({NAN, 1.0f, 2.0f}), x);
  // A single NaN in the candidate turns the ratios into null, while the count still tells how many
  // values were not finite.
  EXPECT_TRUE(bad["relative_l2"].is_null());
  EXPECT_TRUE(bad["cosine"].is_null());
  EXPECT_EQ(bad["nonfinite_candidate"], 1);
  EXPECT_NO_THROW(bad.dump());
  testing::internal::CaptureStdout();
  H3PrecisionCheck::validateMetrics();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "H3 precision finite/nonfinite metrics PASS\n");
}

TEST(H3PrecisionCheck, TheModeNeedsTheFastKernels) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_METAL_H3_CHECK", "1", 1);
    // The check is on but the kernels it should measure are not, so the call must fail and name
    // the missing variable.
    unsetenv("VELMORA_METAL_H3_INT8");
    ASSERT_TRUE(H3PrecisionCheck::enabled());
    try {
      H3PrecisionCheck::forward(0.5f, 0, "base", false, {}, countingBody);
      ADD_FAILURE() << "no error";
    } catch (const h3::H3DeveloperModeError& e) {
      EXPECT_NE(std::string(e.what()).find("VELMORA_METAL_H3_INT8"), std::string::npos) << e.what();
    }
  });
}

TEST(H3PrecisionCheck, NativeRunsDispatchTheFastGEMMOnThePublishedShape) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_METAL_H3_CHECK", "1", 1);
    setenv("VELMORA_STEPPROFILE", "1", 1);
    setenv("VELMORA_METAL_H3_INT8", "1", 1);
    // Skipping comes before the large tensors are made: the codes alone take 21504 · 5376 bytes,
    // about 116 MB.
    if (core::int8::fastestPath() == core::int8::Path::portable) GTEST_SKIP() << "no AVX-512 VNNI or AVX2: the fast int8 kernels cannot run here";
    // The upper bound is exclusive, so codes run from −127 to 127 and −128 does not occur.
    const at::Tensor codes = at::randint(-127, 128, {21504, 5376}, at::kChar);
    const at::Tensor scale = at::full({21504, 1}, 1e-3f);
    const core::Int8Linear layer("blocks.0.attn.qkv_proj", codes, scale, std::nullopt, 256, core::Int8Storage::int8,
                                 at::kBFloat16, true);
    // 512 rows of 5376 features against 21504 outputs give the same shape that countingBody
    // registers.
    const at::Tensor x = at::randn({512, 5376}).to(at::kBFloat16);
    testing::internal::CaptureStdout();
    const Pair out = H3PrecisionCheck::forward(0.5f, 0, "base", false, {x}, [&] {
      // This must precede the layer call, because the forward start clears the counters and would
      // otherwise erase the dispatch just made.
      h3::H3Profile::start();
      const at::Tensor y = layer(x);
      return Pair{y, y.sum()};
    });
    const auto timing = records(testing::internal::GetCapturedStdout(), "precision timing ");
    // σ 0.5 again selects the pattern of four runs, so record 0 is a reference run and record 1 a
    // native one.
    ASSERT_EQ(timing.size(), 4u);
    EXPECT_GE(timing[1]["native_calls"].get<int64_t>(), 1);
    EXPECT_EQ(timing[0]["native_calls"], 0);
    EXPECT_EQ(out.first.sizes(), (std::vector<int64_t>{512, 21504}));
  });
}

#pragma once
// Tests of switches that the code reads once per process need a process in which nothing has
// read them yet. ctest runs every test in a process of its own; when the suite runs as one
// process, such a test runs its body in a fresh copy of the program instead: a death-test child
// that re-executes the binary for this test alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace h3test {

// Counts the tests finished in this process. In a death-test child it also writes failures to
// standard error, which the parent shows: the child's own result printer is silent.
class ProcessTests : public testing::EmptyTestEventListener {
 public:
  static int& finished() {
    static int count = 0;
    return count;
  }
  static bool inChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }
  void OnTestEnd(const testing::TestInfo&) override { ++finished(); }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed() && inChild()) {
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                   result.summary());
    }
  }
};

inline const bool kProcessTestsCounted = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessTests);
  return true;
}();

// The environment as it was, put back when a test run in this process ends: the switches it set
// would otherwise reach the fresh copies of the tests after it, which inherit the environment.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** entry = environ; *entry; ++entry) saved_.emplace_back(*entry);
  }
  ~SavedEnvironment() {
    clearenv();
    for (const auto& entry : saved_) {
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

// Runs `body` here when this is the process's first test, else in a fresh copy of the program.
inline void inFreshProcess(const std::function<void()>& body) {
  if (ProcessTests::finished() == 0 && !ProcessTests::inChild()) {
    const SavedEnvironment environment;
    body();
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace h3test

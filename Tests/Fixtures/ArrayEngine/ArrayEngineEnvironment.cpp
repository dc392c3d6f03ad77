// The suites that run the array engine run it as the programs do: without the autograd and
// view-tracking steps of each call, on the thread that runs the tests. Their default random draws
// start from one fixed seed: the engine seeds its default generator anew in every process, so
// inputs drawn without a generator of their own would otherwise change from run to run, and a
// bound met by most draws would fail now and then. A suite's tests share one process, yet each
// test draws what it would draw in a process of its own: the seed is set again before each suite
// (its SetUpTestSuite draws first) and every test starts from the state the suite's set-up left.
// Linked into each suite.
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Context.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace {

constexpr uint64_t kSeed = 20261219;

class ArrayEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    guard_.emplace();
    at::manual_seed(kSeed);
  }
  void TearDown() override { guard_.reset(); }

 private:
  std::optional<at::AutoDispatchBelowADInplaceOrView> guard_;
};

class FixedDraws : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    at::manual_seed(kSeed);
    afterSetUp_.reset();
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    auto generator = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(generator.mutex());
    if (afterSetUp_) generator.set_state(*afterSetUp_);
    else afterSetUp_ = generator.get_state();
  }

 private:
  std::optional<at::Tensor> afterSetUp_;
};

const ::testing::Environment* const kArrayEngine = ::testing::AddGlobalTestEnvironment(new ArrayEngineEnvironment);
const bool kFixedDraws = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FixedDraws);
  return true;
}();

}  // namespace

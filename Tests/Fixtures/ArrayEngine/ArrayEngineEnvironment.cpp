// The suites that run the array engine run it as the programs do: without the autograd and
// view-tracking steps of each call, on the thread that runs the tests. Their default random draws
// start from one fixed seed: the engine seeds its default generator anew in every process, so
// inputs drawn without a generator of their own would otherwise change from run to run, and a
// bound met by most draws would fail now and then. Compiled into each suite.
#include <ATen/Context.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

class ArrayEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    guard_.emplace();
    at::manual_seed(kSeed);
  }
  void TearDown() override { guard_.reset(); }

 private:
  static constexpr uint64_t kSeed = 20261219;
  std::optional<at::AutoDispatchBelowADInplaceOrView> guard_;
};

const ::testing::Environment* const kArrayEngine = ::testing::AddGlobalTestEnvironment(new ArrayEngineEnvironment);

}  // namespace

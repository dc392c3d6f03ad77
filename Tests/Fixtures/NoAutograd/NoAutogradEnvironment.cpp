// The suites that run the array engine run it as the programs do: without the autograd and
// view-tracking steps of each call, on the thread that runs the tests. Compiled into each suite.
#include <ATen/core/LegacyTypeDispatch.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

class NoAutogradEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { guard_.emplace(); }
  void TearDown() override { guard_.reset(); }

 private:
  std::optional<at::AutoDispatchBelowADInplaceOrView> guard_;
};

const ::testing::Environment* const kNoAutograd = ::testing::AddGlobalTestEnvironment(new NoAutogradEnvironment);

}  // namespace

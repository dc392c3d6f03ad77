/*
 * Exercises the cancellation flag: setting it, polling it, and the exception that check throws
 * while it is set. The flag is shared by all threads and stays set until reset.
 */
#include <gtest/gtest.h>

#include <thread>

#include "VelmoraCore/Cancellation.hpp"

using core::Cancellation;

namespace {

// Resets on both sides, so a flag left set can neither reach these tests nor leak out of them.
struct CancellationTest : ::testing::Test {
  void SetUp() override { Cancellation::reset(); }
  void TearDown() override { Cancellation::reset(); }
};

// A model loop in the shape every model uses: poll, leave early, no error.
int loopUntilCancelled(int iterations, int cancelAfter) {
  int done = 0;
  for (int i = 0; i < iterations; ++i) {
    // Polled before the work, so the pass that cancels still counts. With cancelAfter at 1, the
    // second poll leaves and 1 is returned.
    if (Cancellation::isCancelled()) break;
    ++done;
    if (done == cancelAfter) Cancellation::cancel();
  }
  return done;
}

}  // namespace

TEST_F(CancellationTest, CheckThrowsCancelledUntilReset) {
  EXPECT_NO_THROW(Cancellation::check());
  Cancellation::cancel();
  // Repeated because throwing must not clear the flag.
  for (int i = 0; i < 3; ++i) {
    try {
      Cancellation::check();
      FAIL() << "check returned with the flag set";
    } catch (const Cancellation::Cancelled& e) {
      EXPECT_STREQ(e.what(), "cancelled");
    }
  }
  Cancellation::reset();
  EXPECT_NO_THROW(Cancellation::check());
}

TEST_F(CancellationTest, CancelOnAnotherThreadIsSeen) {
  // The join makes sure the flag is set before it is read.
  std::thread([] { Cancellation::cancel(); }).join();
  EXPECT_TRUE(Cancellation::isCancelled());
  EXPECT_THROW(Cancellation::check(), Cancellation::Cancelled);
}

TEST_F(CancellationTest, LoopLeavesEarlyAndTheFollowingCheckThrows) {
  EXPECT_EQ(loopUntilCancelled(10, 1), 1);
  EXPECT_THROW(Cancellation::check(), Cancellation::Cancelled);
}

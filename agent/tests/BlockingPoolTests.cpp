#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "async.hpp"

using namespace agent;

namespace {

// Jobs that hold their thread until the gate opens, counting how many run at once.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0, most = 0, done = 0;
  void hold() {
    std::unique_lock g(lock);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(g, [&] { return open; });
    --running;
    ++done;
    changed.notify_all();
  }
  void release() {
    std::lock_guard g(lock);
    open = true;
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& test) {
    std::unique_lock g(lock);
    return changed.wait_for(g, std::chrono::seconds(5), test);
  }
};

}  // namespace

TEST(BlockingPool, RunsUpToItsBoundAtOnceAndTheRestInTurn) {
  BlockingPool pool(3, 50ms);
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.post([&] { gate.hold(); });
  ASSERT_TRUE(gate.wait_for([&] { return gate.running == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.most, 3);
  gate.release();
  ASSERT_TRUE(gate.wait_for([&] { return gate.done == 6; }));
  EXPECT_EQ(gate.most, 3);
  // Idle threads leave after a while.
  for (int i = 0; i < 100 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, LongJobsDoNotHoldUpAShortOne) {
  BlockingPool pool;
  Gate gate;
  // Long transfers up to one short of the pool's limit, whatever the machine's cores, and then a
  // short look.
  const int busy = static_cast<int>(BlockingPool::kMaxThreads) - 1;
  for (int i = 0; i < busy; ++i) pool.post([&] { gate.hold(); });
  std::atomic<bool> looked{false};
  pool.post([&] { looked = true; });
  for (int i = 0; i < 500 && !looked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(looked);
  gate.release();
  ASSERT_TRUE(gate.wait_for([&] { return gate.done == busy; }));
}

TEST(BlockingPool, ItsThreadsHaveEndedWhenItIsGone) {
  // A thread's own objects are destroyed as it ends; the pool waits for that, so that no thread
  // of it is still ending while the process exits. A job that has just finished counts as done.
  static std::atomic<int> ended{0};
  struct Marker {
    ~Marker() { ++ended; }
  };
  {
    BlockingPool pool(4, 10s);
    Gate gate;
    for (int i = 0; i < 3; ++i)
      pool.post([&] {
        thread_local Marker marker;
        (void)&marker;
        gate.hold();
      });
    ASSERT_TRUE(gate.wait_for([&] { return gate.running == 3; }));
    gate.release();
    ASSERT_TRUE(gate.wait_for([&] { return gate.done == 3; }));
  }
  EXPECT_EQ(ended.load(), 3);
  // A job still under way after the grace is let go, and finishes later without the pool.
  auto gate = std::make_shared<Gate>();
  {
    BlockingPool pool(2, 10s, 50ms);
    pool.post([gate] { gate->hold(); });
    ASSERT_TRUE(gate->wait_for([&] { return gate->running == 1; }));
  }
  gate->release();
  EXPECT_TRUE(gate->wait_for([&] { return gate->done == 1; }));
}

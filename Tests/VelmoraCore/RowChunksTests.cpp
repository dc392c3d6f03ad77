#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Compute/TaskRanges.hpp"

namespace {

// Shrinking chunks cover every row exactly once, each a whole number of minimum chunks but the
// one that ends the rows, across row counts below, at and far above a chunk per thread.
TEST(RowChunks, ShrinkingChunksCoverEveryRowOnce) {
  for (const auto& [rows, minChunk] : {std::pair<int64_t, int64_t>{0, 16}, {5, 16}, {16, 16}, {17, 16}, {1000, 16},
                                      {24576, 16}, {24583, 16}, {7, 1}}) {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    core::detail::forShrinkingRowChunks(rows, minChunk, [&](int64_t begin, int64_t end) {
      std::lock_guard<std::mutex> hold(lock);
      chunks.emplace_back(begin, end);
    });
    std::sort(chunks.begin(), chunks.end());
    int64_t next = 0;
    for (const auto& [begin, end] : chunks) {
      EXPECT_EQ(begin, next) << rows << " rows";
      EXPECT_GT(end, begin) << rows << " rows";
      if (end != rows) {
        EXPECT_EQ((end - begin) % minChunk, 0) << rows << " rows, chunk at " << begin;
      }
      next = end;
    }
    EXPECT_EQ(next, rows);
    // The first chunk claimed is the longest: twice the threads share what is left at each claim.
    if (rows >= 2 * at::get_num_threads() * minChunk * 2) {
      EXPECT_GT(chunks.front().second - chunks.front().first, chunks.back().second - chunks.back().first);
    }
  }
}

// The preparation stages run in order before any row: each piece once, every piece of a stage
// done before the next stage or a row starts; on the whole team and on one thread, which must
// take every piece itself rather than wait for peers it does not have.
TEST(RowChunks, PreparationStagesFinishBeforeTheRows) {
  const int threads = at::get_num_threads();
  for (const int team : {threads, 1}) {
    at::set_num_threads(team);
    std::array<std::atomic<int>, 2> made{};
    std::array<std::vector<std::atomic<int>>, 2> seen{std::vector<std::atomic<int>>(37), std::vector<std::atomic<int>>(5)};
    std::atomic<int> early{0}, rows{0};
    core::detail::forShrinkingRowChunks(
        std::array<int64_t, 2>{37, 5},
        [&](int stage, int64_t p) {
          if (stage == 1 && made[0].load() != 37) ++early;
          // Slow pieces, so that a thread that runs out of them meets peers still at work.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++seen[stage][p];
          ++made[stage];
        },
        1000, 16,
        [&](int64_t begin, int64_t end) {
          if (made[0].load() != 37 || made[1].load() != 5) ++early;
          rows += static_cast<int>(end - begin);
        });
    EXPECT_EQ(early.load(), 0) << team << " threads";
    EXPECT_EQ(rows.load(), 1000) << team << " threads";
    for (const auto& stage : seen)
      for (const auto& count : stage) EXPECT_EQ(count.load(), 1) << team << " threads";
  }
  at::set_num_threads(threads);
}

// Every task runs exactly once and each thread makes its runner once, across counts below, at and
// far above one task per thread; and while the first share's owner stalls on its first task,
// another thread takes that share's last task.
TEST(TaskRanges, EveryTaskRunsOnceAndAStalledShareIsTaken) {
  const int64_t threads = at::get_num_threads();
  for (const int64_t tasks : {0, 1, 3, 7, 200, 1001}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
    std::atomic<int64_t> runners{0};
    std::atomic<bool> stolen{false};
    const bool stall = threads > 1 && tasks >= 200;
    const int64_t lastOfFirstShare = tasks / threads - 1;
    core::detail::forTaskRanges(tasks, 23, [&] {
      runners++;
      return [&](int64_t task) {
        if (stall && task == 0) {
          // Bounded, so that a lost steal fails the test instead of hanging it.
          for (int i = 0; i < 20000 && runs[lastOfFirstShare].load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          stolen = runs[lastOfFirstShare].load() == 1;
        }
        runs[task]++;
      };
    });
    EXPECT_LE(runners.load(), std::max<int64_t>(1, std::min(threads, tasks))) << tasks << " tasks";
    for (int64_t t = 0; t < tasks; ++t) EXPECT_EQ(runs[t].load(), 1) << "task " << t << " of " << tasks;
    if (stall) {
      EXPECT_TRUE(stolen.load()) << tasks << " tasks";
    }
  }
}

}  // namespace

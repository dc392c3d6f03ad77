#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "VelmoraCore/Compute/RowChunks.hpp"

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

}  // namespace

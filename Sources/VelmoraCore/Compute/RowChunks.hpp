#pragma once
// Output rows of a weight-streaming product shared out among the intra-op threads.

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace core::detail {

// fn(begin, end) over [0, rows) in chunks of at least `minChunk` rows that the threads claim as
// they come free: on a busy machine a thread that loses its core then delays the call by one
// chunk, not by a fixed share of the weight. About 16 chunks go to each thread.
template <typename Fn>
void forRowChunks(int64_t rows, int64_t minChunk, const Fn& fn) {
  const int64_t threads = std::max(1, at::get_num_threads());
  const int64_t chunk = std::max<int64_t>(minChunk, rows / (16 * threads));
  const int64_t chunks = (rows + chunk - 1) / chunk;
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(chunks, threads), 1, [&](int64_t, int64_t) {
    for (int64_t c = next++; c < chunks; c = next++) fn(c * chunk, std::min(rows, (c + 1) * chunk));
  });
}

// The same with chunks that shrink as the rows run out: each claim takes the rows left over twice
// the threads, in whole multiples of `minChunk`. The first chunks are long, so that a weight
// stream's reads run long before they jump, and the last are short, so that the threads finish
// close together.
template <typename Fn>
void forShrinkingRowChunks(int64_t rows, int64_t minChunk, const Fn& fn) {
  const int64_t threads = std::max(1, at::get_num_threads());
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(threads, (rows + minChunk - 1) / minChunk), 1, [&](int64_t, int64_t) {
    for (;;) {
      int64_t begin = next.load(std::memory_order_relaxed), size = 0;
      do {
        if (begin >= rows) return;
        size = std::min(rows - begin, std::max(minChunk, (rows - begin) / (2 * threads) / minChunk * minChunk));
      } while (!next.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed));
      fn(begin, begin + size);
    }
  });
}

}  // namespace core::detail

#pragma once
// Output rows of a weight-streaming product shared out among the intra-op threads.

#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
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

// Waits for a spinning peer without yielding its core: the peers are the region's own threads.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The same with chunks that shrink as the rows run out: each claim takes the rows left over twice
// the threads, in whole multiples of `minChunk`. The first chunks are long, so that a weight
// stream's reads run long before they jump, and the last are short, so that the threads finish
// close together.
//
// First, in the same parallel region, the threads share out prepare(s, p) for the pieces p of
// each stage s in turn (pieces[s] of them), which the next stage and every row's fn may read: the
// start of another region costs more than a decoded token's input steps. A thread that finds no
// piece of a stage left waits only for pieces that running threads hold, so the region cannot
// stall however few threads it is given.
template <size_t Stages, typename Prepare, typename Fn>
void forShrinkingRowChunks(const std::array<int64_t, Stages>& pieces, const Prepare& prepare, int64_t rows,
                           int64_t minChunk, const Fn& fn) {
  const int64_t threads = std::max(1, at::get_num_threads());
  std::atomic<int64_t> next{0};
  std::array<std::atomic<int64_t>, Stages> claimed{}, done{};
  int64_t tasks = (rows + minChunk - 1) / minChunk;
  for (const int64_t n : pieces) tasks = std::max<int64_t>(tasks, n > 0);
  at::parallel_for(0, std::min<int64_t>(threads, tasks), 1, [&](int64_t, int64_t) {
    for (size_t s = 0; s < Stages; ++s) {
      for (int64_t p = claimed[s]++; p < pieces[s]; p = claimed[s]++) {
        // Counted even when it throws, so that no peer waits for it.
        struct Done {
          std::atomic<int64_t>& count;
          ~Done() { count.fetch_add(1, std::memory_order_release); }
        } finished{done[s]};
        prepare(static_cast<int>(s), p);
      }
      while (done[s].load(std::memory_order_acquire) < pieces[s]) spinPause();
    }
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

template <typename Fn>
void forShrinkingRowChunks(int64_t rows, int64_t minChunk, const Fn& fn) {
  forShrinkingRowChunks(std::array<int64_t, 0>{}, [](int, int64_t) {}, rows, minChunk, fn);
}

}  // namespace core::detail

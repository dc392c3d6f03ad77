#pragma once
// Output rows of a weight-streaming product shared out among the intra-op threads.

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace core::detail {

// fn(begin, end) over [0, rows) in chunks of at least `minChunk` rows that the threads claim as
// they come free: on a busy machine a thread that loses its core then delays the call by one
// chunk, not by a fixed share of the weight. About `perThread` chunks go to each thread; fewer
// and longer chunks keep a weight stream's reads in longer runs.
template <typename Fn>
void forRowChunks(int64_t rows, int64_t minChunk, const Fn& fn, int64_t perThread = 16) {
  const int64_t threads = std::max(1, at::get_num_threads());
  const int64_t chunk = std::max<int64_t>(minChunk, rows / (perThread * threads));
  const int64_t chunks = (rows + chunk - 1) / chunk;
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(chunks, threads), 1, [&](int64_t, int64_t) {
    for (int64_t c = next++; c < chunks; c = next++) fn(c * chunk, std::min(rows, (c + 1) * chunk));
  });
}

}  // namespace core::detail

#pragma once
// Tasks of a tiled product shared out among the intra-op threads: each thread owns a contiguous
// share and takes it from the front; a thread that runs out takes tasks from the back of another
// share. On a busy machine a thread that loses its core then delays the call by a task, not by its
// whole share, while each thread still meets few of the weight's tile blocks.

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace core::detail {

// One thread's share [front, back) in one word, so that its owner and a thief never both take
// the same task.
class alignas(64) TaskRange {
 public:
  void set(int64_t begin, int64_t end) { bits_.store(pack(begin, end), std::memory_order_relaxed); }
  int64_t left() const {
    const uint64_t v = bits_.load(std::memory_order_relaxed);
    return std::max<int64_t>(0, back(v) - front(v));
  }
  // The task a thief would take next; -1 when none is left.
  int64_t last() const {
    const uint64_t v = bits_.load(std::memory_order_relaxed);
    return front(v) < back(v) ? back(v) - 1 : -1;
  }
  int64_t takeFront() { return take(true); }
  int64_t takeBack() { return take(false); }

 private:
  static uint64_t pack(int64_t f, int64_t b) { return static_cast<uint64_t>(f) << 32 | static_cast<uint64_t>(b); }
  static int64_t front(uint64_t v) { return static_cast<int64_t>(v >> 32); }
  static int64_t back(uint64_t v) { return static_cast<int64_t>(v & 0xffffffffu); }
  int64_t take(bool fromFront) {
    uint64_t v = bits_.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t f = front(v), b = back(v);
      if (f >= b) return -1;
      const uint64_t next = fromFront ? pack(f + 1, b) : pack(f, b - 1);
      if (bits_.compare_exchange_weak(v, next, std::memory_order_relaxed)) return fromFront ? f : b - 1;
    }
  }
  std::atomic<uint64_t> bits_{0};
};

// The share to take from once a thread's own is done: one whose next stolen task lies in the
// block (task / tasksPerBlock) the thread last worked on, else the one with the most tasks left;
// -1 when every share is empty.
inline int64_t victim(const std::vector<TaskRange>& ranges, int64_t tasksPerBlock, int64_t block) {
  int64_t best = -1, most = 0;
  for (size_t r = 0; r < ranges.size(); ++r) {
    const int64_t last = ranges[r].last();
    if (last < 0) continue;
    if (last / tasksPerBlock == block) return static_cast<int64_t>(r);
    if (ranges[r].left() > most) best = static_cast<int64_t>(r), most = ranges[r].left();
  }
  return best;
}

// Runs every task in [0, ends.back()) once (fewer than 2^31): thread t owns the share
// [ends[t - 1], ends[t]) (from 0 for the first), laid out by the caller; each thread calls
// makeRunner() once for its own per-call state, then the runner on each task it takes. Tasks in
// the same block of tasksPerBlock share data that a runner keeps between tasks (a packed weight
// tile block).
template <typename MakeRunner>
void forTaskShares(const std::vector<int64_t>& ends, int64_t tasksPerBlock, const MakeRunner& makeRunner) {
  std::vector<TaskRange> ranges(ends.size());
  for (size_t t = 0; t < ends.size(); ++t) ranges[t].set(t == 0 ? 0 : ends[t - 1], ends[t]);
  at::parallel_for(0, static_cast<int64_t>(ends.size()), 1, [&](int64_t begin, int64_t end) {
    auto run = makeRunner();
    int64_t block = -1;
    for (int64_t t = begin; t < end; ++t) {
      for (int64_t task = ranges[t].takeFront(); task >= 0; task = ranges[t].takeFront()) {
        run(task);
        block = task / tasksPerBlock;
      }
    }
    for (int64_t v = victim(ranges, tasksPerBlock, block); v >= 0; v = victim(ranges, tasksPerBlock, block)) {
      const int64_t task = ranges[v].takeBack();
      if (task < 0) continue;
      run(task);
      block = task / tasksPerBlock;
    }
  });
}

// The same over [0, tasks) in equal contiguous shares, one per intra-op thread.
template <typename MakeRunner>
void forTaskRanges(int64_t tasks, int64_t tasksPerBlock, const MakeRunner& makeRunner) {
  const int64_t threads = std::clamp<int64_t>(at::get_num_threads(), 1, std::max<int64_t>(tasks, 1));
  std::vector<int64_t> ends(static_cast<size_t>(threads));
  for (int64_t t = 0; t < threads; ++t) ends[t] = tasks * (t + 1) / threads;
  forTaskShares(ends, tasksPerBlock, makeRunner);
}

// Which output block each task of a tiled product covers, tasks being tile blocks of the weight by
// row blocks of the activations. Thread t of T owns tile blocks t, t + T, t + 2T, ... and
// walks each one's row blocks in order: the threads move through the rows together, so that the
// rows one reads are in the shared cache for the others, and each tile block is dequantised by one
// thread, unless a thread that ran out takes its last row blocks. Tasks are numbered owner by
// owner, block by block, so that each owner's share is contiguous.
struct TileBlockShares {
  int64_t threads, tileBlocks, rowBlocks;
  int64_t blocksOf(int64_t t) const { return (tileBlocks - t + threads - 1) / threads; }
  // The ends of the owners' shares.
  std::vector<int64_t> shareEnds() const {
    std::vector<int64_t> ends(static_cast<size_t>(threads));
    int64_t end = 0;
    for (int64_t t = 0; t < threads; ++t) ends[t] = end += blocksOf(t) * rowBlocks;
    return ends;
  }
  // The tile block of a task: the first tileBlocks % T owners hold one block more than the rest.
  int64_t tileBlock(int64_t task) const {
    const int64_t block = task / rowBlocks, most = tileBlocks / threads + 1, longer = tileBlocks % threads;
    if (block < longer * most) return block / most + threads * (block % most);
    const int64_t rest = block - longer * most, fewer = most - 1;
    return longer + rest / fewer + threads * (rest % fewer);
  }
  int64_t rowBlock(int64_t task) const { return task % rowBlocks; }
};

}  // namespace core::detail

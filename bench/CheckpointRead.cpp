// Reading a 1 GB checkpoint with materializeAll, against a plain sequential read() of the same
// file in the same run. Both read from the page cache after the first pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

constexpr int64_t kTensors = 64;
// 2^30 / 64 / 2 = 8,388,608 elements, which at 2 bytes each is 16 MiB per tensor and 1 GiB over
// the 64.
constexpr int64_t kTensorElements = (int64_t(1) << 30) / kTensors / 2;  // bfloat16

const std::string& checkpointFile() {
  static const std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / "velmora-bench";
    std::filesystem::create_directories(dir);
    auto file = (dir / "checkpoint-1gb.safetensors").string();
    // An existing file is reused whatever it holds, so a change to the constants above takes
    // effect only after the old file is deleted.
    if (!std::filesystem::exists(file)) {
      std::map<std::string, core::StoredTensor> tensors;
      for (int64_t i = 0; i < kTensors; ++i)
        tensors.emplace("blocks." + std::to_string(i) + ".weight",
                        at::full({kTensorElements}, static_cast<float>(i), at::kBFloat16));
      core::saveSafeTensors(file, tensors);
    }
    return file;
  }();
  return path;
}

void MaterializeAll(benchmark::State& state) {
  const auto& file = checkpointFile();
  core::memory::installCountingAllocator();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new Checkpoint per iteration keeps one pass from reusing tensors another has loaded; its
    // construction is not timed.
    core::Checkpoint checkpoint(file);
    state.ResumeTiming();
    bytes += checkpoint.materializeAll(64);
    state.PauseTiming();
    // Called explicitly while the clock is paused, because the destructor runs at the end of the
    // scope, after timing resumes.
    checkpoint.release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["peak_active_MB"] = static_cast<double>(core::memory::peakMemory()) / 1e6;
}

void SequentialRead(benchmark::State& state) {
  const auto& file = checkpointFile();
  std::vector<char> buffer(16 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY);
    // Signed, so that a -1 from read() ends the loop just as the 0 at end of file does.
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += n;
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

// Registered first, so by default its untimed setup writes the file if absent.
BENCHMARK(SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(MaterializeAll)->Unit(benchmark::kMillisecond)->MinTime(2);

#pragma once
// Shared set-up of the compute benchmarks: every core the process may use, the counting
// allocator, and a baseline rate measured in the same run.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <ATen/core/LegacyTypeDispatch.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "VelmoraCore/ComputeThreads.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/Memory.hpp"

namespace bench {

using core::threads::usableCores;

inline void setUp() {
  // First touches of fresh pages cost about 40 us each on this machine: keep freed memory in
  // the heap so that the figures measure the kernels, not the page faults.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  benchmark::AddCustomContext("malloc", "freed pages kept (M_MMAP_MAX 0)");
  core::memory::installCountingAllocator();
  core::threads::useUsableCores();
  benchmark::AddCustomContext("aten_threads", std::to_string(at::get_num_threads()));
  benchmark::AddCustomContext("blas_threads", core::threads::blasThreading());
  // The kernels' class, lowered where VELMORA_CPU_CLASS asks: every row ran on it.
  benchmark::AddCustomContext("cpu_class", std::string(core::cpuClassName(core::cpuClass())) + " (this CPU: " +
                                               core::cpuClassName(core::detectedCpuClass()) + ")");
}

// Best of `reps` wall-clock runs of fn, in seconds.
inline double bestSeconds(const std::function<void()>& fn, int reps = 3) {
  fn();  // warm-up
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Wall-clock seconds of one run of fn.
inline double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A scratch folder of this process, <temp>/<stem>-<pid>, made on first use; the caller removes it.
inline std::filesystem::path scratchFolder(const std::string& stem) {
  const auto dir = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A baseline's rate per key, measured once per run.
inline double cachedRate(const std::string& key, const std::function<double()>& measure) {
  static std::map<std::string, double> rates;
  auto it = rates.find(key);
  if (it == rates.end()) it = rates.emplace(key, measure()).first;
  return it->second;
}

inline void setFlops(benchmark::State& state, double flopsPerIteration) {
  state.counters["GFLOPs"] = benchmark::Counter(flopsPerIteration * 1e-9 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

}  // namespace bench

#define VELMORA_BENCH_MAIN()                                   \
  int main(int argc, char** argv) {                            \
    bench::setUp();                                            \
    at::AutoDispatchBelowADInplaceOrView noAutograd; /* as the programs run */ \
    benchmark::Initialize(&argc, argv);                        \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                       \
    benchmark::Shutdown();                                     \
    return 0;                                                  \
  }

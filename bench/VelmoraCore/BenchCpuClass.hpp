#pragma once
// Benchmarks that run once per CPU class this machine can take, its own first: the class is a
// benchmark argument, lowered for the row's run by a ceiling, and named in the row's label.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VelmoraCore/Compute/CpuClass.hpp"

namespace bench {

// The classes as benchmark arguments, for ArgsProduct beside other arguments.
inline std::vector<int64_t> cpuClassArgs() {
  std::vector<int64_t> args;
  for (const core::CpuClass c : core::cpuClassesHere()) args.push_back(static_cast<int64_t>(c));
  return args;
}

// ->Apply(bench::onEveryCpuClass) for a benchmark whose only argument is the class.
inline void onEveryCpuClass(benchmark::internal::Benchmark* b) { b->ArgsProduct({cpuClassArgs()}); }

// The class of argument `index` for the scope's life; the row's label names it after `label`.
class BenchCpuClass {
 public:
  BenchCpuClass(benchmark::State& state, int index, const std::string& label = "")
      : ceiling_(static_cast<core::CpuClass>(state.range(index))) {
    state.SetLabel(label + (label.empty() ? "" : " ") + core::cpuClassName(core::cpuClass()));
  }

 private:
  core::CpuClassCeiling ceiling_;
};

}  // namespace bench

// rmsNorm throughput (bytes read and written per second) against a plain copy of the same
// bytes, the memory bandwidth this run can reach.
#include "BenchSupport.hpp"

#include "VelmoraCore/Compute/Compute.hpp"

namespace {

constexpr int64_t kRows = 4096, kWidth = 5376;

at::ScalarType dtypeOf(int64_t i) { return i == 0 ? at::kFloat : at::kBFloat16; }

double copyRate(at::ScalarType dt) {
  return bench::cachedRate(c10::toString(dt), [dt] {
    const at::Tensor a = at::randn({kRows, kWidth}).to(dt);
    at::Tensor b = at::empty_like(a);
    const double s = bench::bestSeconds([&] { b.copy_(a); }, 5);
    return 2.0 * a.nbytes() / s * 1e-9;
  });
}

void BM_RmsNorm(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  const at::Tensor x = at::randn({kRows, kWidth}).to(dt);
  const at::Tensor w = at::randn({kWidth}).to(dt);
  core::rmsNorm(x, w, 1e-6f);  // warm-up: the heap holds the output pages from here on
  for (auto _ : state) benchmark::DoNotOptimize(core::rmsNorm(x, w, 1e-6f));
  state.counters["GBps"] = benchmark::Counter(2.0 * x.nbytes() * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["copy_GBps"] = copyRate(dt);
  state.SetLabel(c10::toString(dt));
}

BENCHMARK(BM_RmsNorm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

#pragma once
// What the one-block transformer benchmarks share: random linear layers in bf16 or int8 storage,
// a run per weight form and CPU class this machine can take (the class named in each label), two
// GEMM baselines measured in the same run (ATen's float32 product, and the product every bf16
// linear runs, core::linearForward, at the run's class), and the counters each block benchmark
// reports. Blocks run three repetitions: on a shared machine the median is the figure to read.
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Compute/CpuClass.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace bench {

enum Weights { bf16 = 0, int8 = 1, w8a8 = 2 };

inline const char* weightsName(Weights w) { return w == bf16 ? "bf16" : w == int8 ? "int8" : "w8a8"; }

// Weights of unit-preserving scale; int8 layers with an optional ConvRot group.
inline core::LinearPtr randomLinear(int64_t out, int64_t in, Weights weights, uint64_t seed,
                                    std::optional<int64_t> convrotGroup = std::nullopt) {
  at::manual_seed(seed);
  if (weights == bf16) {
    return std::make_shared<core::DenseLinear>((at::randn({out, in}) / std::sqrt(double(in))).to(at::kBFloat16),
                                               std::nullopt, at::kBFloat16);
  }
  const at::Tensor codes = at::randint(-127, 128, {out, in}, at::kChar);
  const at::Tensor scale = at::full({out, 1}, 1.0 / (73.0 * std::sqrt(double(in))));
  return core::makeInt8Linear("bench", codes, scale, std::nullopt, convrotGroup,
                              weights == int8 ? core::Int8Storage::int8 : core::Int8Storage::w8a8, at::kBFloat16,
                              false);
}

// A norm's weight of `n` values near 1.
inline at::Tensor randomNorm(int64_t n, at::ScalarType dtype) { return (at::randn({n}) * 0.1 + 1.0).to(dtype); }

// The products of one transformer block over `rows` rows of width `dim`: the query, key and value
// projections and the output one, a gated feed-forward of width `ffn` (three products), and the
// attention's two products over all pairs of rows.
inline double gatedBlockFlops(double rows, double dim, double ffn) {
  return 2 * rows * (3 * dim * dim + dim * dim + 3 * dim * ffn) + 4 * rows * rows * dim;
}

// FLOP/s of the bf16 product 4096 x dim x dim at the current CPU class, measured once per run
// and class.
inline double gemmRate(int64_t dim) {
  return cachedRate("bf16 gemm " + std::to_string(dim) + " " + core::cpuClassName(core::cpuClass()), [dim] {
    const at::Tensor a = at::randn({4096, dim}).to(at::kBFloat16);
    const at::Tensor b = at::randn({dim, dim}).to(at::kBFloat16);
    const double seconds = bestSeconds([&] { core::eval(core::linearForward(a, b)); });
    return 2.0 * 4096 * static_cast<double>(dim) * static_cast<double>(dim) / seconds;
  });
}

// FLOP/s of ATen's float32 product 4096 x dim x dim, measured once per run: what a block's
// products are held against on a CPU without native bf16 products.
inline double f32GemmRate(int64_t dim) {
  return cachedRate("f32 gemm " + std::to_string(dim), [dim] {
    const at::Tensor a = at::randn({4096, dim}), b = at::randn({dim, dim});
    at::Tensor y = at::empty({4096, dim});
    const double seconds = bestSeconds([&] { at::mm_out(y, a, b.t()); });
    return 2.0 * 4096 * static_cast<double>(dim) * static_cast<double>(dim) / seconds;
  });
}

inline void gemm(benchmark::State& state, int64_t dim) {
  const core::CpuClassCeiling ceiling(static_cast<core::CpuClass>(state.range(0)));
  state.SetLabel(core::cpuClassName(core::cpuClass()));
  const at::Tensor a = at::randn({4096, dim}).to(at::kBFloat16);
  const at::Tensor b = at::randn({dim, dim}).to(at::kBFloat16);
  for (auto _ : state) core::eval(core::linearForward(a, b));
  setFlops(state, 2.0 * 4096 * static_cast<double>(dim) * static_cast<double>(dim));
  state.counters["aten_f32_GFLOPs"] = f32GemmRate(dim) * 1e-9;
}

// Registers BM_Bf16Gemm, the baseline product 4096 x dim x dim at every CPU class here, in
// wall-clock time: the work runs on every core, not on the benchmark's thread alone. Returns 0,
// for a namespace-scope constant.
inline int registerGemm(int64_t dim) {
  auto* b = benchmark::RegisterBenchmark("BM_Bf16Gemm", [dim](benchmark::State& state) { gemm(state, dim); });
  for (const core::CpuClass c : core::cpuClassesHere()) b->Arg(static_cast<int>(c));
  b->ArgName("cpu_class")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  return 0;
}

// The (weight form, CPU class) pairs of a block benchmark's runs: every form at every class here.
// The portable class runs no w8a8 block: its int8 product is a scalar loop, minutes a block.
inline void everyFormAndClass(benchmark::internal::Benchmark* b) {
  b->ArgNames({"weights", "cpu_class"});
  for (const core::CpuClass c : core::cpuClassesHere()) {
    for (const Weights w : {bf16, int8, w8a8}) {
      if (w != w8a8 || c != core::CpuClass::portable) b->Args({w, static_cast<int>(c)});
    }
  }
}

// The runs of a block benchmark: one per weight form and class, three repetitions of at least a
// second each in wall-clock time, reported as their aggregates.
inline void everyWeightForm(benchmark::internal::Benchmark* b) {
  everyFormAndClass(b);
  b->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  b->Repetitions(3)->DisplayAggregatesOnly(true);
}

// The CPU class a run was registered for (its second argument), held for the run's life.
inline core::CpuClass runClass(const benchmark::State& state) { return static_cast<core::CpuClass>(state.range(1)); }

// The label of a run: its weight form and the class its kernels took.
inline std::string runLabel(Weights weights) {
  return std::string(weightsName(weights)) + ", " + core::cpuClassName(core::cpuClass());
}

// CPU time of the whole process so far, in seconds.
inline double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Times `run` (one block) at the run's CPU class after a warm-up and reports, from the wall clock,
// GFLOP/s, seconds per run (under `perRun`), the two GEMM baselines of width `dim` and the
// block's share of the bf16 one, its time over that of its products at ATen's float32 rate, and
// the activation peak above what was resident before. The rates are plain values, not Google
// Benchmark rate counters: those divide by the main thread's CPU time unless the benchmark uses
// real time, and the work runs on every core.
template <typename Run>
void blockCounters(benchmark::State& state, const char* perRun, double flops, int64_t dim, Weights weights,
                   Run&& run) {
  const core::CpuClassCeiling ceiling(runClass(state));
  const double peakRate = gemmRate(dim), f32Rate = f32GemmRate(dim);
  run();  // warm-up
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  const double cpu0 = processSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  // CPU seconds of all threads per run, beside the wall time: on a shared machine the wall
  // time follows the other loads, the work does not.
  state.counters["cpu_s_per_run"] = (processSeconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters[perRun] = wall;
  state.counters["GFLOPs"] = flops / wall * 1e-9;
  state.counters["bf16_gemm_GFLOPs"] = peakRate * 1e-9;
  state.counters["share_of_gemm"] = flops / wall / peakRate;
  state.counters["aten_f32_GFLOPs"] = f32Rate * 1e-9;
  state.counters["over_f32_products"] = wall / (flops / f32Rate);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.SetLabel(runLabel(weights));
}

// One linear of a block and the rows it multiplies per block.
struct Product {
  core::LinearPtr layer;
  int64_t rows;
};

// The block's wall time split three ways at the run's CPU class, each part timed apart in the same
// run (best of three after a warm-up): its products (every linear on random rows of its input
// width), its attention (the call alone on the block's shapes), and the element-wise rest (norms,
// modulation, activations, rope, copies) as what the block takes beyond the two; and the
// products' time at ATen's float32 rate of width `dim`.
template <typename Block, typename Attention>
void profileCounters(benchmark::State& state, Weights weights, int64_t dim, const std::vector<Product>& products,
                     Block&& block, Attention&& attention) {
  const core::CpuClassCeiling ceiling(runClass(state));
  double productSeconds = 0, productFlops = 0;
  for (const Product& p : products) {
    productFlops += 2.0 * static_cast<double>(p.rows * p.layer->inFeatures() * p.layer->outFeatures());
    const at::Tensor x = at::randn({p.rows, p.layer->inFeatures()}).to(at::kBFloat16);
    productSeconds += bestSeconds([&] { core::eval((*p.layer)(x)); });
  }
  const double attentionSeconds = bestSeconds([&] { core::eval(attention()); });
  double blockSeconds = 0;
  for (auto _ : state) blockSeconds = bestSeconds([&] { core::eval(block()); });
  state.counters["block_s"] = blockSeconds;
  state.counters["products_s"] = productSeconds;
  state.counters["attention_s"] = attentionSeconds;
  state.counters["elementwise_s"] = blockSeconds - productSeconds - attentionSeconds;
  state.counters["attention_share"] = attentionSeconds / blockSeconds;
  state.counters["products_share"] = productSeconds / blockSeconds;
  state.counters["products_at_f32_s"] = productFlops / f32GemmRate(dim);
  state.SetLabel(runLabel(weights));
}

// Profile runs: one per weight form and class, one iteration each (each part is timed inside).
inline void everyWeightFormOnce(benchmark::internal::Benchmark* b) {
  everyFormAndClass(b);
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace bench

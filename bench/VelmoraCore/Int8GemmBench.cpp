// The scaled int8 GEMM alone at the linear shapes of the image transformers (4096 rows; K and N
// from 3072 to 16384), on the fastest path of every CPU class this machine can take (the class in
// each label), with and without the row quantiser in front, against ATen's float32 product of the
// same shape measured in the same run (the product every bf16 linear is held against without
// native bf16). Reports GOP/s and the ratio to float32. The portable class's GEMM is a scalar
// loop: its rows take 64 rows, not 4096.
#include "BenchSupport.hpp"

#include "VelmoraCore/Compute/Int8Kernels.hpp"

namespace {

using core::int8::Path;

enum Kind { float32, int8Gemm, quantizeAndInt8 };
const char* kNames[] = {"float32 matmul", "int8 gemm", "quantise + int8 gemm"};

const char* pathName(Path p) { return p == Path::vnni ? "vnni" : p == Path::avx2 ? "avx2" : "portable"; }

double float32Rate(int64_t m, int64_t n, int64_t k) {
  return bench::cachedRate(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k), [&] {
    const at::Tensor x = at::randn({m, k}), w = at::randn({n, k});
    at::Tensor y = at::empty({m, n});
    return 2.0 * m * n * k / bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 2);
  });
}

void BM_Int8Gemm(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int64_t m = state.range(1), n = state.range(2), k = state.range(3);
  const core::CpuClassCeiling ceiling(static_cast<core::CpuClass>(state.range(4)));
  const Path path = core::int8::fastestPath();
  state.SetLabel(std::string(kNames[kind]) + ", " + core::cpuClassName(core::cpuClass()) +
                 (kind == float32 ? "" : std::string(" (") + pathName(path) + ")"));
  const double baseline = float32Rate(m, n, k);
  const at::Tensor x = at::randn({m, k}).to(at::kBFloat16);
  const at::Tensor w = at::randint(-127, 128, {n, k}, at::kInt).to(at::kChar);
  const at::Tensor ws = at::rand({n}) * 0.01;
  const auto [codes, xs] = core::int8::quantizeRows(x, 256);
  auto run = [&] {
    switch (kind) {
      case float32: {
        const at::Tensor xf = x.to(at::kFloat), wf = w.to(at::kFloat);
        for (auto _ : state) benchmark::DoNotOptimize(at::matmul(xf, wf.t()));
        return;
      }
      case quantizeAndInt8:
        for (auto _ : state) {
          const auto [c, s] = core::int8::quantizeRows(x, 256);
          benchmark::DoNotOptimize(core::int8::scaledGemm(c, w, s, ws, std::nullopt, at::kBFloat16, path));
        }
        return;
      default:
        for (auto _ : state) {
          benchmark::DoNotOptimize(core::int8::scaledGemm(codes, w, xs, ws, std::nullopt, at::kBFloat16, path));
        }
    }
  };
  run();
  const double ops = 2.0 * m * n * k;
  state.counters["GOPs"] = benchmark::Counter(ops * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["float32_GFLOPs"] = baseline * 1e-9;
  state.counters["ratio_to_float32"] =
      benchmark::Counter(ops * static_cast<double>(state.iterations()) / baseline, benchmark::Counter::kIsRate);
}

void shapes(benchmark::internal::Benchmark* b) {
  const int64_t kn[][2] = {{3072, 3072}, {3072, 8192}, {8192, 3072}, {3840, 10240},
                           {10240, 3840}, {6144, 6144}, {6144, 16384}, {12288, 6144}};
  b->ArgNames({"kind", "M", "N", "K", "cpu_class"});
  for (const auto& [k, n] : kn) {
    for (const core::CpuClass c : core::cpuClassesHere()) {
      const int cls = static_cast<int>(c);
      const int64_t m = c == core::CpuClass::portable ? 64 : 4096;
      // ATen's float32 product does not depend on the class: one row per shape, at the machine's.
      if (c == core::cpuClassesHere().front()) b->Args({float32, 4096, n, k, cls});
      for (const int kind : {int8Gemm, quantizeAndInt8}) b->Args({kind, m, n, k, cls});
    }
  }
}

BENCHMARK(BM_Int8Gemm)->Apply(shapes)->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)->UseRealTime();

// The row quantiser alone at the widths of the three models, at every class.
void BM_RowQuantizer(benchmark::State& state) {
  const core::CpuClassCeiling ceiling(static_cast<core::CpuClass>(state.range(1)));
  const at::Tensor x = at::randn({4096, state.range(0)}).to(at::kBFloat16);
  state.SetLabel(std::string(core::cpuClassName(core::cpuClass())) + " (" + pathName(core::int8::fastestPath()) + ")");
  core::int8::quantizeRows(x, 256);  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(core::int8::quantizeRows(x, 256));
  state.counters["GBps"] = benchmark::Counter(x.nbytes() * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

void quantizerShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"K", "cpu_class"});
  for (const int64_t k : {3072, 6144, 16384}) {
    for (const core::CpuClass c : core::cpuClassesHere()) b->Args({k, static_cast<int>(c)});
  }
}

BENCHMARK(BM_RowQuantizer)->Apply(quantizerShapes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

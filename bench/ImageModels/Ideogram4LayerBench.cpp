// One full-width Ideogram 4 transformer layer (D 4608 = 18 x 256) over a 1024 x 1024 latent's
// 4096 image tokens plus 512 text tokens, with a feed-forward width of 12288, in bfloat16 with
// bf16, int8 (ConvRot group 256) and w8a8 weights: time, GFLOP/s, the share of the bf16 GEMM
// 4096 x 4608 x 4608 measured in the same run, and the activation peak. The bf16 GEMM is the
// product every bf16 linear runs (core::linearForward); ATen's own bf16 product is a scalar loop
// on this machine (about 1.5 GFLOP/s at this size) and would make no useful yardstick.
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "ImageModels/ImageBlockBench.hpp"
#include "VelmoraCore/Memory.hpp"

namespace {

using ideogram4::Ideogram4Transformer;

constexpr int64_t kDim = 4608, kFfn = 12288, kAdaln = 512, kText = 512, kGrid = 64;
constexpr int64_t kTokens = kText + kGrid * kGrid;

using bench::Weights;
using bench::randomLinear;
using bench::bf16;
using bench::int8;
using bench::w8a8;

Ideogram4Transformer::Layer randomLayer(Weights w) {
  auto norm = [](int64_t n, at::ScalarType t) { return (at::randn({n}) * 0.1 + 1.0).to(t); };
  Ideogram4Transformer::Layer l;
  l.adaln = randomLinear(4 * kDim, kAdaln, w, 1);
  l.qkv = randomLinear(3 * kDim, kDim, w, 2);
  l.o = randomLinear(kDim, kDim, w, 3);
  l.w1 = randomLinear(kFfn, kDim, w, 4);
  l.w2 = randomLinear(kDim, kFfn, w, 5);
  l.w3 = randomLinear(kFfn, kDim, w, 6);
  l.normQ = norm(256, at::kFloat);
  l.normK = norm(256, at::kFloat);
  l.attentionNorm1 = norm(kDim, at::kBFloat16);
  l.attentionNorm2 = norm(kDim, at::kBFloat16);
  l.ffnNorm1 = norm(kDim, at::kBFloat16);
  l.ffnNorm2 = norm(kDim, at::kBFloat16);
  return l;
}

double layerFlops() {
  const double n = kTokens, d = kDim;
  return 2 * n * (3 * d * d + d * d + 3 * d * kFfn) + 4 * n * n * d + 2 * kAdaln * 4 * d;
}

double gemmRate() { return bench::bf16GemmRate(4096, kDim); }

void BM_Bf16Gemm(benchmark::State& state) {
  const at::Tensor a = at::randn({4096, kDim}).to(at::kBFloat16);
  const at::Tensor b = at::randn({kDim, kDim}).to(at::kBFloat16);
  for (auto _ : state) core::eval(core::linearForward(a, b));
  bench::setFlops(state, 2.0 * 4096 * kDim * kDim);
}

void BM_Layer(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const double peakRate = gemmRate();
  Ideogram4Transformer::Config config;
  const auto layer = randomLayer(weights);
  const auto [cos, sin] = Ideogram4Transformer::ropeTable(config, kText, kGrid, kGrid);
  const at::Tensor x = at::randn({kTokens, kDim}).to(at::kBFloat16);
  const at::Tensor c = (at::randn({1, kAdaln}) * 0.1).to(at::kBFloat16);
  core::eval(Ideogram4Transformer::block(config, layer, x, c, cos, sin));  // warm-up
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(Ideogram4Transformer::block(config, layer, x, c, cos, sin));
  bench::setFlops(state, layerFlops());
  state.counters["s_per_layer"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bf16_gemm_GFLOPs"] = peakRate * 1e-9;
  state.counters["share_of_gemm"] = benchmark::Counter(layerFlops() * state.iterations() / peakRate,
                                                       benchmark::Counter::kIsRate);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.SetLabel(bench::weightsName(weights));
}

}  // namespace

BENCHMARK(BM_Bf16Gemm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Layer)->Arg(bf16)->Arg(int8)->Arg(w8a8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  bench::setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

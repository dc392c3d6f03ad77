// One full-width Z-Image transformer block (D 3840 = 30 x 128) over a 1024 x 1024 image's 4096
// image rows plus 256 text rows, in bfloat16 with bf16 and int8 weights. The published files give
// no feed-forward width; 10,240 is used. Reports time, GFLOP/s, the share of the bf16 GEMM
// 4096 x 3840 x 3840 measured in the same run (the product every bf16 linear runs), and the
// activation peak.
#include <cmath>

#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"
#include "ZImage/ZImageTransformer.hpp"

namespace {

using zimage::ZImageTransformer;

constexpr int64_t kDim = 3840, kFfn = 10240, kAdaln = 256, kText = 256, kGrid = 64;
constexpr int64_t kTokens = kText + kGrid * kGrid;

enum Weights { bf16 = 0, int8 = 1 };

core::LinearPtr randomLinear(int64_t out, int64_t in, Weights weights, uint64_t seed) {
  at::manual_seed(seed);
  if (weights == bf16) {
    return std::make_shared<core::DenseLinear>((at::randn({out, in}) / std::sqrt(double(in))).to(at::kBFloat16),
                                               std::nullopt, at::kBFloat16);
  }
  const at::Tensor codes = at::randint(-127, 128, {out, in}, at::kChar);
  const at::Tensor scale = at::full({out, 1}, 1.0 / (73.0 * std::sqrt(double(in))));
  return core::makeInt8Linear("bench", codes, scale, std::nullopt, std::nullopt, core::Int8Storage::int8,
                              at::kBFloat16, false);
}

ZImageTransformer::Block randomBlock(Weights w) {
  auto norm = [](int64_t n, at::ScalarType t) { return (at::randn({n}) * 0.1 + 1.0).to(t); };
  ZImageTransformer::Block b;
  b.adaln = randomLinear(4 * kDim, kAdaln, w, 1);
  b.qkv = randomLinear(3 * kDim, kDim, w, 2);
  b.out = randomLinear(kDim, kDim, w, 3);
  b.w1 = randomLinear(kFfn, kDim, w, 4);
  b.w2 = randomLinear(kDim, kFfn, w, 5);
  b.w3 = randomLinear(kFfn, kDim, w, 6);
  b.qNorm = norm(128, at::kFloat);
  b.kNorm = norm(128, at::kFloat);
  b.attentionNorm1 = norm(kDim, at::kBFloat16);
  b.attentionNorm2 = norm(kDim, at::kBFloat16);
  b.ffnNorm1 = norm(kDim, at::kBFloat16);
  b.ffnNorm2 = norm(kDim, at::kBFloat16);
  return b;
}

double blockFlops() {
  const double n = kTokens, d = kDim;
  return 2 * n * (3 * d * d + d * d + 3 * d * kFfn) + 4 * n * n * d + 2 * kAdaln * 4 * d;
}

double gemmRate() {
  return bench::cachedRate("bf16 gemm", [] {
    const at::Tensor a = at::randn({4096, kDim}).to(at::kBFloat16);
    const at::Tensor b = at::randn({kDim, kDim}).to(at::kBFloat16);
    const double seconds = bench::bestSeconds([&] { core::eval(core::linearForward(a, b)); });
    return 2.0 * 4096 * kDim * kDim / seconds;
  });
}

void BM_Bf16Gemm(benchmark::State& state) {
  const at::Tensor a = at::randn({4096, kDim}).to(at::kBFloat16);
  const at::Tensor b = at::randn({kDim, kDim}).to(at::kBFloat16);
  for (auto _ : state) core::eval(core::linearForward(a, b));
  bench::setFlops(state, 2.0 * 4096 * kDim * kDim);
}

void BM_Block(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const double peakRate = gemmRate();
  const ZImageTransformer::Config config;
  const auto block = randomBlock(weights);
  const auto [cos, sin] =
      ZImageTransformer::ropeTable(config, ZImageTransformer::positions(kText, kGrid, kGrid, 0));
  const at::Tensor x = at::randn({kTokens, kDim}).to(at::kBFloat16);
  const at::Tensor c = (at::randn({1, kAdaln}) * 0.1).to(at::kBFloat16);
  core::eval(ZImageTransformer::block(config, block, x, c, cos, sin));  // warm-up
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(ZImageTransformer::block(config, block, x, c, cos, sin));
  bench::setFlops(state, blockFlops());
  state.counters["s_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bf16_gemm_GFLOPs"] = peakRate * 1e-9;
  state.counters["share_of_gemm"] = benchmark::Counter(blockFlops() * state.iterations() / peakRate,
                                                       benchmark::Counter::kIsRate);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.SetLabel(weights == bf16 ? "bf16" : "int8");
}

}  // namespace

BENCHMARK(BM_Bf16Gemm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Block)->Arg(bf16)->Arg(int8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  bench::setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

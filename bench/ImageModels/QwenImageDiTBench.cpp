// The Qwen-Image DiT at its published widths (D 4096 = 32 x 128, feed-forward 12288) on random
// weights: a two-block model's image pass for a 1024 x 1024 target (4096 tokens) against the
// cached prefix of 256 text rows and two 1024 x 1024 pictures (8448 prefix rows), reported per
// block, and the masked prefix pass (block 0 whole, block 1 up to its keys and values), with
// bf16, int8 (ConvRot group 256) and w8a8 weights: time, GFLOP/s, the share of the bf16 GEMM
// 4096 x 4096 x 4096 measured in the same run, and the activation peak.
#include <filesystem>
#include <memory>

#include "Fixtures/Model/TinyQwenImage.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/Memory.hpp"

namespace {

using qwenimage::QwenImageTransformer;

constexpr int64_t kDim = 4096, kMlp = 12288, kText = 256, kGrid = 64, kPictures = 2;
constexpr int64_t kTarget = kGrid * kGrid, kPrefix = kText + kPictures * kTarget;

enum Weights { bf16 = 0, int8 = 1, w8a8 = 2 };

std::unique_ptr<QwenImageTransformer> model(Weights weights) {
  fixtures::TinyQwenImageDiT full;
  full.textWidth = kDim;
  full.dim = kDim;
  full.textHidden = kDim;
  full.timeHidden = kDim;
  full.mlpHidden = kMlp;
  full.layers = 2;
  full.int8 = weights != bf16;
  full.convrotGroup = 256;
  full.denseDtype = at::kBFloat16;
  const auto path = std::filesystem::temp_directory_path() / "qwen-image-dit-bench.safetensors";
  full.write(path);
  auto built = std::make_unique<QwenImageTransformer>(
      core::Checkpoint(path.string()), qwenimage::QwenImageTransformerConfig{},
      weights == w8a8 ? core::Int8Storage::w8a8 : core::Int8Storage::int8, at::kBFloat16);
  std::filesystem::remove(path);
  return built;
}

double linearFlops(double rows) { return 2.0 * rows * (4.0 * kDim * kDim + 3.0 * kDim * kMlp); }

double imageBlockFlops() { return linearFlops(kTarget) + 4.0 * kTarget * (kPrefix + kTarget) * kDim; }

double prefixFlops() {
  return linearFlops(kPrefix) + 4.0 * double(kPrefix) * kPrefix * kDim + 2.0 * kPrefix * 3.0 * kDim * kDim;
}

double gemmRate() {
  return bench::cachedRate("bf16 gemm 4096", [] {
    const at::Tensor a = at::randn({4096, kDim}).to(at::kBFloat16);
    const at::Tensor b = at::randn({kDim, kDim}).to(at::kBFloat16);
    const double seconds = bench::bestSeconds([&] { core::eval(core::linearForward(a, b)); });
    return 2.0 * 4096 * kDim * kDim / seconds;
  });
}

void report(benchmark::State& state, double flops, int64_t resident, Weights weights) {
  const double peakRate = gemmRate();
  bench::setFlops(state, flops);
  state.counters["bf16_gemm_GFLOPs"] = peakRate * 1e-9;
  state.counters["share_of_gemm"] =
      benchmark::Counter(flops * state.iterations() / peakRate, benchmark::Counter::kIsRate);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.SetLabel(weights == bf16 ? "bf16" : weights == int8 ? "int8" : "w8a8");
}

void BM_Bf16Gemm(benchmark::State& state) {
  const at::Tensor a = at::randn({4096, kDim}).to(at::kBFloat16);
  const at::Tensor b = at::randn({kDim, kDim}).to(at::kBFloat16);
  for (auto _ : state) core::eval(core::linearForward(a, b));
  bench::setFlops(state, 2.0 * 4096 * kDim * kDim);
}

struct Inputs {
  at::Tensor context = at::randn({kText, kDim});
  std::vector<at::Tensor> pictures{at::randn({64, kGrid, kGrid}), at::randn({64, kGrid, kGrid})};
  std::vector<int64_t> slots{20, 40};
  at::Tensor latent = at::randn({64, kGrid, kGrid});
};

void BM_PrefixPass(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  gemmRate();
  const auto dit = model(weights);
  const Inputs in;
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    const auto prefix = dit->prefix(in.context, in.pictures, in.slots, {kGrid, kGrid});
    benchmark::DoNotOptimize(prefix.length);
  }
  report(state, prefixFlops(), resident, weights);
}

void BM_ImageBlock(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  gemmRate();
  const auto dit = model(weights);
  const Inputs in;
  const auto prefix = dit->prefix(in.context, in.pictures, in.slots, {kGrid, kGrid});
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval((*dit)(in.latent, 0.7f, prefix));
  // Two blocks per pass: the figures are per block.
  report(state, 2.0 * imageBlockFlops(), resident, weights);
  state.counters["s_per_block"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Bf16Gemm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ImageBlock)->Arg(bf16)->Arg(int8)->Arg(w8a8)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PrefixPass)->Arg(bf16)->Arg(int8)->Arg(w8a8)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  bench::setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

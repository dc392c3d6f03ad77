// One full-width Ideogram 4 transformer layer (D 4608 = 18 x 256) over a 1024 x 1024 latent's
// 4096 image tokens plus 512 text tokens, with a feed-forward width of 12288, in bfloat16 with
// bf16, int8 (ConvRot group 256) and w8a8 weights: time, GFLOP/s, the share of the bf16 GEMM
// 4096 x 4608 x 4608 measured in the same run, and the activation peak.
#include "BlockBench.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"

namespace {

using bench::Weights;
using ideogram4::Ideogram4Transformer;

constexpr int64_t kDim = 4608, kFfn = 12288, kAdaln = 512, kText = 512, kGrid = 64;
constexpr int64_t kTokens = kText + kGrid * kGrid;

core::LinearPtr convrotLinear(int64_t out, int64_t in, Weights weights, uint64_t seed) {
  return bench::randomLinear(out, in, weights, seed, 256);
}

Ideogram4Transformer::Layer randomLayer(Weights w) {
  using bench::randomNorm;
  Ideogram4Transformer::Layer l;
  l.adaln = convrotLinear(4 * kDim, kAdaln, w, 1);
  l.qkv = convrotLinear(3 * kDim, kDim, w, 2);
  l.o = convrotLinear(kDim, kDim, w, 3);
  l.w1 = convrotLinear(kFfn, kDim, w, 4);
  l.w2 = convrotLinear(kDim, kFfn, w, 5);
  l.w3 = convrotLinear(kFfn, kDim, w, 6);
  l.normQ = randomNorm(256, at::kFloat);
  l.normK = randomNorm(256, at::kFloat);
  l.attentionNorm1 = randomNorm(kDim, at::kBFloat16);
  l.attentionNorm2 = randomNorm(kDim, at::kBFloat16);
  l.ffnNorm1 = randomNorm(kDim, at::kBFloat16);
  l.ffnNorm2 = randomNorm(kDim, at::kBFloat16);
  return l;
}

// The layer and its adaLN projection of one conditioning row.
double layerFlops() { return bench::gatedBlockFlops(kTokens, kDim, kFfn) + 2.0 * kAdaln * 4 * kDim; }

void BM_Layer(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  Ideogram4Transformer::Config config;
  const auto layer = randomLayer(weights);
  const auto [cos, sin] = Ideogram4Transformer::ropeTable(config, kText, kGrid, kGrid);
  const at::Tensor x = at::randn({kTokens, kDim}).to(at::kBFloat16);
  const at::Tensor c = (at::randn({1, kAdaln}) * 0.1).to(at::kBFloat16);
  bench::blockCounters(state, "s_per_layer", layerFlops(), kDim, weights,
                       [&] { core::eval(Ideogram4Transformer::block(config, layer, x, c, cos, sin)); });
}

}  // namespace

const int kGemm = bench::registerGemm(kDim);
BENCHMARK(BM_Layer)->Apply(bench::everyWeightForm);

VELMORA_BENCH_MAIN()

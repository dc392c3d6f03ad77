// One full-width MOSS Image main block (D 3072 = 24 x 128, F 8192) over a 1024 x 1024 image's
// 4096 latent rows plus 256 text rows, in bfloat16 with bf16, int8 (ConvRot group 256) and w8a8
// weights: time, GFLOP/s, the share of the bf16 GEMM 4096 x 3072 x 3072 measured in the same
// run, and the activation peak.
#include "BlockBench.hpp"
#include "MOSSImage/MOSSTransformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using bench::Weights;
using mossimage::MOSSTransformer;

constexpr int64_t kDim = 3072, kFfn = 8192, kText = 256, kGrid = 64;
constexpr int64_t kRows = kGrid * kGrid + kText;

MOSSTransformer::Block randomBlock(Weights w) {
  // The head norms in float32 hold bfloat16 values, as the loader widens the stored ones.
  auto norm = [](int64_t n, at::ScalarType t) { return bench::randomNorm(n, at::kBFloat16).to(t); };
  MOSSTransformer::Block b;
  b.norm1 = norm(kDim, at::kBFloat16);
  b.norm2 = norm(kDim, at::kBFloat16);
  b.qNorm = norm(128, at::kFloat);
  b.kNorm = norm(128, at::kFloat);
  b.qkv = bench::randomLinear(3 * kDim, kDim, w, 1, 256);
  b.o = bench::randomLinear(kDim, kDim, w, 2, 256);
  b.ffnUpGate = bench::randomLinear(2 * kFfn, kDim, w, 3, 256);
  b.ffnDown = bench::randomLinear(kDim, kFfn, w, 4, 256);
  return b;
}

void BM_Block(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const MOSSTransformer::Config config;
  const auto block = randomBlock(weights);
  const auto [cos, sin] = MOSSTransformer::ropeTable(kText, kGrid, kGrid);
  const at::Tensor x = at::randn({kRows, kDim}).to(at::kBFloat16);
  const at::Tensor mod = (at::randn({6, 1, kDim}) * 0.1).to(at::kBFloat16);
  bench::blockCounters(state, "s_per_block", bench::gatedBlockFlops(kRows, kDim, kFfn), kDim, weights,
                       [&] { core::eval(MOSSTransformer::block(config, block, x, mod, cos, sin)); });
}

// Products, attention and the element-wise rest of one block.
void BM_BlockProfile(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const MOSSTransformer::Config config;
  const auto block = randomBlock(weights);
  const auto [cos, sin] = MOSSTransformer::ropeTable(kText, kGrid, kGrid);
  const at::Tensor x = at::randn({kRows, kDim}).to(at::kBFloat16);
  const at::Tensor mod = (at::randn({6, 1, kDim}) * 0.1).to(at::kBFloat16);
  const std::vector<bench::Product> products = {
      {block.qkv, kRows}, {block.o, kRows}, {block.ffnUpGate, kRows}, {block.ffnDown, kRows}};
  const at::Tensor q = at::randn({1, kDim / 128, kRows, 128}).to(at::kBFloat16);
  const at::Tensor k = at::randn_like(q), v = at::randn_like(q);
  bench::profileCounters(
      state, weights, kDim, products, [&] { return MOSSTransformer::block(config, block, x, mod, cos, sin); },
      [&] { return core::scaledDotProductAttention(q, k, v, 0.088f); });
}

}  // namespace

const int kGemm = bench::registerGemm(kDim);
BENCHMARK(BM_Block)->Apply(bench::everyWeightForm);
BENCHMARK(BM_BlockProfile)->Apply(bench::everyWeightFormOnce);

VELMORA_BENCH_MAIN()

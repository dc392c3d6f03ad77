// One full-width Z-Image transformer block (D 3840 = 30 x 128) over a 1024 x 1024 image's 4096
// image rows plus 256 text rows, in bfloat16 with bf16, int8 and w8a8 weights (the quantised ones
// with ConvRot group 256, the int8 files' default; the w8a8 GEMM takes rotated rows only). The
// published files give no feed-forward width; 10,240 is used. Reports time, GFLOP/s, the share
// of the bf16 GEMM 4096 x 3840 x 3840 measured in the same run, and the activation peak.
#include "BlockBench.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "ZImage/ZImageTransformer.hpp"

namespace {

using bench::Weights;
using zimage::ZImageTransformer;

constexpr int64_t kDim = 3840, kFfn = 10240, kAdaln = 256, kText = 256, kGrid = 64;
constexpr int64_t kTokens = kText + kGrid * kGrid;

ZImageTransformer::Block randomBlock(Weights w) {
  using bench::randomNorm;
  ZImageTransformer::Block b;
  b.adaln = bench::randomLinear(4 * kDim, kAdaln, w, 1, 256);
  b.qkv = bench::randomLinear(3 * kDim, kDim, w, 2, 256);
  b.out = bench::randomLinear(kDim, kDim, w, 3, 256);
  b.w1 = bench::randomLinear(kFfn, kDim, w, 4, 256);
  b.w2 = bench::randomLinear(kDim, kFfn, w, 5, 256);
  b.w3 = bench::randomLinear(kFfn, kDim, w, 6, 256);
  b.qNorm = randomNorm(128, at::kFloat);
  b.kNorm = randomNorm(128, at::kFloat);
  b.attentionNorm1 = randomNorm(kDim, at::kBFloat16);
  b.attentionNorm2 = randomNorm(kDim, at::kBFloat16);
  b.ffnNorm1 = randomNorm(kDim, at::kBFloat16);
  b.ffnNorm2 = randomNorm(kDim, at::kBFloat16);
  return b;
}

// The block and its adaLN projection of one conditioning row.
double blockFlops() { return bench::gatedBlockFlops(kTokens, kDim, kFfn) + 2.0 * kAdaln * 4 * kDim; }

void BM_Block(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const ZImageTransformer::Config config;
  const auto block = randomBlock(weights);
  const auto [cos, sin] = ZImageTransformer::ropeTable(config, ZImageTransformer::positions(kText, kGrid, kGrid, 0));
  const at::Tensor x = at::randn({kTokens, kDim}).to(at::kBFloat16);
  const at::Tensor c = (at::randn({1, kAdaln}) * 0.1).to(at::kBFloat16);
  bench::blockCounters(state, "s_per_block", blockFlops(), kDim, weights,
                       [&] { core::eval(ZImageTransformer::block(config, block, x, c, cos, sin)); });
}

// Products, attention and the element-wise rest of one block.
void BM_BlockProfile(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const ZImageTransformer::Config config;
  const auto block = randomBlock(weights);
  const auto [cos, sin] = ZImageTransformer::ropeTable(config, ZImageTransformer::positions(kText, kGrid, kGrid, 0));
  const at::Tensor x = at::randn({kTokens, kDim}).to(at::kBFloat16);
  const at::Tensor c = (at::randn({1, kAdaln}) * 0.1).to(at::kBFloat16);
  const std::vector<bench::Product> products = {
      {block.adaln, 1}, {block.qkv, kTokens}, {block.out, kTokens}, {block.w1, kTokens}, {block.w3, kTokens},
      {block.w2, kTokens}};
  const int64_t heads = kDim / 128;
  const at::Tensor q = at::randn({1, heads, kTokens, 128}).to(at::kBFloat16);
  const at::Tensor k = at::randn({1, heads, kTokens, 128}).to(at::kBFloat16), v = at::randn_like(k);
  bench::profileCounters(
      state, weights, kDim, products, [&] { return ZImageTransformer::block(config, block, x, c, cos, sin); },
      [&] { return core::scaledDotProductAttention(q, k, v, 0.088f); });
}

}  // namespace

const int kGemm = bench::registerGemm(kDim);
BENCHMARK(BM_Block)->Apply(bench::everyWeightForm);
BENCHMARK(BM_BlockProfile)->Apply(bench::everyWeightFormOnce);

VELMORA_BENCH_MAIN()

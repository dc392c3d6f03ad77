// The Qwen-Image DiT at its published widths (D 4096 = 32 x 128, feed-forward 12288) on random
// weights: a two-block model's image pass for a 1024 x 1024 target (4096 tokens) against the
// cached prefix of 256 text rows and two 1024 x 1024 pictures (8448 prefix rows), reported per
// block, and the masked prefix pass (block 0 whole, block 1 up to its keys and values), with
// bf16, int8 (ConvRot group 64) and w8a8 weights: time, GFLOP/s, the share of the bf16 GEMM
// 4096 x 4096 x 4096 measured in the same run (BlockBench's baseline), and the activation peak.
#include <filesystem>
#include <memory>

#include "Fixtures/Model/TinyQwenImage.hpp"
#include "ImageModels/BlockBench.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using bench::Weights;
using qwenimage::QwenImageTransformer;

constexpr int64_t kDim = 4096, kMlp = 12288, kText = 256, kGrid = 64, kPictures = 2;
constexpr int64_t kTarget = kGrid * kGrid, kPrefix = kText + kPictures * kTarget;

std::unique_ptr<QwenImageTransformer> model(Weights weights) {
  fixtures::TinyQwenImageDiT full;
  full.textWidth = kDim;
  full.dim = kDim;
  full.textHidden = kDim;
  full.timeHidden = kDim;
  full.mlpHidden = kMlp;
  full.layers = 2;
  full.int8 = weights != bench::bf16;
  full.convrotGroup = 64;  // a group that also divides img_in's 64 inputs
  full.denseDtype = at::kBFloat16;
  const auto path = std::filesystem::temp_directory_path() / "qwen-image-dit-bench.safetensors";
  full.write(path);
  auto built = std::make_unique<QwenImageTransformer>(
      core::Checkpoint(path.string()), qwenimage::QwenImageTransformerConfig{},
      weights == bench::w8a8 ? core::Int8Storage::w8a8 : core::Int8Storage::int8, at::kBFloat16);
  std::filesystem::remove(path);
  return built;
}

double linearFlops(double rows) { return 2.0 * rows * (4.0 * kDim * kDim + 3.0 * kDim * kMlp); }

double imageBlockFlops() { return linearFlops(kTarget) + 4.0 * kTarget * (kPrefix + kTarget) * kDim; }

// Block 0 whole under the mask (attention over all P x P pairs, as the kernel runs it) and
// block 1's key and value projections.
double prefixFlops() {
  return linearFlops(kPrefix) + 4.0 * double(kPrefix) * kPrefix * kDim + 2.0 * kPrefix * 3.0 * kDim * kDim;
}

struct Inputs {
  at::Tensor context = at::randn({kText, kDim});
  std::vector<at::Tensor> pictures{at::randn({64, kGrid, kGrid}), at::randn({64, kGrid, kGrid})};
  std::vector<int64_t> slots{20, 40};
  at::Tensor latent = at::randn({64, kGrid, kGrid});
};

void BM_PrefixPass(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const auto dit = model(weights);
  const Inputs in;
  bench::blockCounters(state, "s_per_prefix", prefixFlops(), kDim, weights, [&] {
    const auto prefix = dit->prefix(in.context, in.pictures, in.slots, {kGrid, kGrid});
    benchmark::DoNotOptimize(prefix.length);
  });
}

// The two-block model's image pass; figures per block.
void BM_ImageBlock(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const auto dit = model(weights);
  const Inputs in;
  const auto prefix = dit->prefix(in.context, in.pictures, in.slots, {kGrid, kGrid});
  bench::blockCounters(state, "s_per_pass", 2.0 * imageBlockFlops(), kDim, weights,
                       [&] { core::eval((*dit)(in.latent, 0.7f, prefix)); });
  state.counters["s_per_block"] = state.counters["s_per_pass"] / 2.0;
}

// Products, attention and the element-wise rest of the two-block image pass. The products are
// those of the blocks' shapes and weight form on random weights (ConvRot group 64).
void BM_ImageBlockProfile(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const auto dit = model(weights);
  const Inputs in;
  const auto prefix = dit->prefix(in.context, in.pictures, in.slots, {kGrid, kGrid});
  std::vector<bench::Product> products;
  for (uint64_t block = 0; block < 2; ++block) {
    const uint64_t seed = 10 * block;
    for (uint64_t i = 0; i < 4; ++i) products.push_back({bench::randomLinear(kDim, kDim, weights, seed + i, 64), kTarget});
    products.push_back({bench::randomLinear(2 * kMlp, kDim, weights, seed + 4, 64), kTarget});
    products.push_back({bench::randomLinear(kDim, kMlp, weights, seed + 5, 64), kTarget});
  }
  const at::Tensor q = at::randn({1, kDim / 128, kTarget, 128}).to(at::kBFloat16);
  const at::Tensor k = at::randn({1, kDim / 128, kPrefix + kTarget, 128}).to(at::kBFloat16), v = at::randn_like(k);
  bench::profileCounters(
      state, weights, kDim, products, [&] { return (*dit)(in.latent, 0.7f, prefix); },
      [&] {
        core::eval(core::scaledDotProductAttention(q, k, v, 0.088f));
        return core::scaledDotProductAttention(q, k, v, 0.088f);
      });
}

}  // namespace

// Wall-clock times: the work runs on every core, not on the benchmark's thread alone.
const int kGemm = bench::registerGemm(kDim);
BENCHMARK(BM_ImageBlock)
    ->Apply(bench::everyWeightFormOnce);
BENCHMARK(BM_ImageBlockProfile)->Apply(bench::everyWeightFormOnce);
BENCHMARK(BM_PrefixPass)
    ->Apply(bench::everyWeightFormOnce);

VELMORA_BENCH_MAIN()

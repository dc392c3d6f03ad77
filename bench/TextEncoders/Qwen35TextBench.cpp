// One full-width layer of each kind of the Qwen3.5 hybrid tower (gated attention, gated delta net,
// each with its MLP) on a 512-token prompt in float32, with dense and int8 weights: tokens per
// second, the call's peak memory, and the share of time spent outside the matrix products.
#include "VelmoraCore/BenchSupport.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "Qwen35/Qwen35Layer.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"

namespace {

// The text-state width its callers read; no file gives the MLP width.
constexpr int64_t kHidden = 4096;
constexpr int64_t kMlp = 9216;
constexpr int64_t kTokens = 512;

// The values serve both as the benchmark's second argument and as indexes into kWeightNames, so
// the two lists must keep the same order.
enum Weights { dense, int8, w8a8 };
const char* kWeightNames[] = {"dense", "int8", "w8a8"};

// Adds the wall time of every product to a shared clock.
class TimedLinear final : public core::LinearLayer {
 public:
  TimedLinear(core::LinearPtr inner, double* clock) : inner_(std::move(inner)), clock_(clock) {}
  int64_t outFeatures() const override { return inner_->outFeatures(); }
  int64_t inFeatures() const override { return inner_->inFeatures(); }
  // The clock stops when the inner call returns and its seconds are added to the shared total. The
  // addition is a plain update of a double, so products sharing a clock must run one after
  // another.
  at::Tensor forward(const at::Tensor& x) const override {
    const auto t0 = std::chrono::steady_clock::now();
    at::Tensor y = inner_->forward(x);
    *clock_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return y;
  }

 private:
  core::LinearPtr inner_;
  // Not owned: the double must outlive every layer built on it. BM_Qwen35Layer declares
  // productSeconds before the layer, so the layer is destroyed first.
  double* clock_;
};

struct Builder {
  Weights weights;
  double* clock;

  core::LinearPtr linear(int64_t out, int64_t in) const {
    core::LinearPtr layer;
    if (weights == dense) {
      // Dividing by sqrt(in) gives each weight a variance of 1/in, so a row summed over inputs of
      // unit variance again has a variance near one, whatever the width.
      layer = std::make_shared<core::DenseLinear>(at::randn({out, in}) / std::sqrt(double(in)),
                                                  std::nullopt, at::kFloat);
    } else {
      // The upper bound of randint is exclusive, so the codes cover -128 to 127, the whole int8
      // range.
      const at::Tensor codes = at::randint(-128, 128, {out, in}, at::kInt).to(at::kChar);
      const auto storage = weights == int8 ? core::Int8Storage::int8 : core::Int8Storage::w8a8;
      // One scale per output row, drawn between 0 and 0.01 / sqrt(in). With 4096 inputs it stays
      // below 0.01 / 64 = 0.00016, so no weight exceeds about 0.02 in size.
      layer = std::make_shared<core::Int8Linear>("l", codes, at::rand({out}) * 0.01 / std::sqrt(double(in)),
                                                 std::nullopt, 256, storage, at::kFloat, false);
    }
    return std::make_shared<TimedLinear>(layer, clock);
  }

  qwen35::Qwen35Layer layer(bool attention) const {
    const qwen35::Qwen35Config c;
    qwen35::Qwen35Layer l;
    l.inputNorm = 1 + 0.1 * at::randn({kHidden});
    l.postNorm = 1 + 0.1 * at::randn({kHidden});
    if (attention) {
      // The first product puts out 2 * headDim values per head while the last takes in only
      // headDim per head, so these two widths differ by design of the weights. The key and value
      // products are sized by kvHeads instead.
      l.mixer = std::make_shared<const qwen35::GatedAttention>(
          qwen35::GatedAttention::Weights{linear(c.heads * 2 * c.headDim, kHidden),
                                          linear(c.kvHeads * c.headDim, kHidden),
                                          linear(c.kvHeads * c.headDim, kHidden),
                                          linear(kHidden, c.heads * c.headDim),
                                          1 + 0.1 * at::randn({c.headDim}), 1 + 0.1 * at::randn({c.headDim})},
          c);
    } else {
      const int64_t k = c.linearKeyHeads, v = c.linearValueHeads, d = c.linearHeadDim;
      // The first product's row holds two parts of k * d and one of v * d, and the convolution
      // weight needs one row of convKernel taps for each of those channels. The negated
      // exponential keeps its v values below zero, whatever randn draws.
      l.mixer = std::make_shared<const qwen35::GatedDeltaNet>(
          qwen35::GatedDeltaNet::Weights{linear(2 * k * d + v * d, kHidden), linear(v * d, kHidden),
                                         linear(v, kHidden), linear(v, kHidden), linear(kHidden, v * d),
                                         at::randn({2 * k * d + v * d, c.convKernel}) * 0.5,
                                         -at::exp(at::randn({v}) * 0.5 + 1), at::randn({v}) * 0.5 - 2,
                                         1 + 0.1 * at::randn({d})},
          c);
    }
    l.gate = linear(kMlp, kHidden);
    l.up = linear(kMlp, kHidden);
    l.down = linear(kHidden, kMlp);
    return l;
  }
};

void BM_Qwen35Layer(benchmark::State& state) {
  const bool attention = state.range(0) == 1;
  const auto weights = static_cast<Weights>(state.range(1));
  state.SetLabel(std::string(attention ? "attention" : "delta net") + ", " + kWeightNames[weights]);
  double productSeconds = 0;
  const qwen35::Qwen35Layer layer = Builder{weights, &productSeconds}.layer(attention);
  const qwen35::Qwen35Config c;
  const at::Tensor h = at::randn({kTokens, kHidden});
  const auto [cos, sin] = core::ropeTable(at::arange(kTokens, at::kFloat), c.rotaryDim, c.ropeTheta);
  // This call also runs through the timed products, so productSeconds is no longer zero afterwards
  // and has to be cleared before the loop.
  core::eval(layer.forward(h, cos, sin, c.eps));  // warm-up

  // Read while the layer, h and the rotary tables are alive, so weights_MB includes them too; h
  // alone is 512 * 4096 * 4 bytes, about 8.4 MB.
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  productSeconds = 0;
  double totalSeconds = 0;
  for (auto _ : state) {
    // The total is taken with the same steady clock as the products, so that their ratio compares
    // like with like.
    const auto t0 = std::chrono::steady_clock::now();
    at::Tensor out = layer.forward(h, cos, sin, c.eps);
    core::eval(out);
    totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(double(kTokens) * state.iterations(), benchmark::Counter::kIsRate);
  // The peak was reset after the warm-up and covers all timed iterations; subtracting the resident
  // bytes leaves what a call adds on top.
  state.counters["call_peak_MB"] = double(core::memory::peakMemory() - resident) / 1e6;
  state.counters["weights_MB"] = double(resident) / 1e6;
  // With 0.3 s in products out of 0.4 s in total, this gives 1 - 0.75 = 0.25.
  state.counters["outside_products"] = 1.0 - productSeconds / totalSeconds;
}

// The chunked delta rule alone at the default heads: 32 value heads of 128 over 512 tokens.
void BM_ChunkRule(benchmark::State& state) {
  const int64_t t = state.range(0), h = 32, d = 128;
  const at::Tensor q = at::randn({t, h, d}), k = at::randn({t, h, d}), v = at::randn({t, h, d});
  // g holds log decays between -0.5 and 0, which are decay factors from about 0.61 to 1, and the
  // sigmoid keeps beta between 0 and 1.
  const at::Tensor g = -at::rand({t, h}) * 0.5, beta = at::sigmoid(at::randn({t, h}));
  qwen35::GatedDeltaNet::chunkRule(q, k, v, g, beta);  // warm-up: first touches of fresh pages
  for (auto _ : state) benchmark::DoNotOptimize(qwen35::GatedDeltaNet::chunkRule(q, k, v, g, beta));
  state.counters["tokens_per_s"] = benchmark::Counter(double(t) * state.iterations(), benchmark::Counter::kIsRate);
}

// The chunk rule's in-chunk cumulative sum of log decays, [32 heads, chunks, 64]: the float32
// scan (scan = 1) against ATen's cumsum (scan = 0), which adds in double.
void BM_DecayScan(benchmark::State& state) {
  // Tokens should be a multiple of 64, since the division drops a remainder: 512 gives 8 chunks
  // and 4096 gives 64.
  const int64_t t = state.range(1);
  const at::Tensor g = -at::rand({32, t / 64, 64}) * 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) ? qwen35::GatedDeltaNet::scan(g) : g.cumsum(-1));
  }
}

BENCHMARK(BM_Qwen35Layer)
    ->ArgsProduct({{0, 1}, {dense, int8, w8a8}})
    ->ArgNames({"attention", "weights"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ChunkRule)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecayScan)->ArgsProduct({{0, 1}, {512, 4096}})->ArgNames({"scan", "tokens"})->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

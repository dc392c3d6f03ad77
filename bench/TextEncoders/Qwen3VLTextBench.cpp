// One full-width Qwen3-VL text decoder layer on a 512-token prompt in float32, with dense and
// int8 weights: tokens per second, activation peak memory, and how the time splits between the
// projections, the attention and everything else (norms, rotary, activation, residuals), each
// part timed on its own at the layer's shapes.
#include <cmath>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace {

using qwen3vl::Qwen3VLText;

// The heads' total width is heads * 128 and need not equal hidden: the default tower has 64 * 128
// = 8192 against 5120, so the projections are not square.
struct Shape {
  int64_t hidden, heads, kvHeads, mlp;
};
// The default tower publishes no hidden or MLP width; these are the widths of its usual size.
constexpr Shape kDefaultTower{5120, 64, 8, 25600};
constexpr Shape kTower4B{2560, 32, 8, 9728};
constexpr int64_t kTokens = 512;

// Seeding before each draw makes a projection's weights the same in every run, independent of what
// was drawn earlier. It resets ATen's global generator, so later draws follow from the last seed
// as well.
core::LinearPtr randomLinear(int64_t out, int64_t in, bool int8, uint64_t seed) {
  at::manual_seed(seed);
  if (!int8) {
    return std::make_shared<core::DenseLinear>(at::randn({out, in}) / std::sqrt(double(in)),
                                               std::nullopt, at::kFloat);
  }
  // The upper bound is exclusive, so the codes run from -127 to 127, symmetric around zero.
  const at::Tensor codes = at::randint(-127, 128, {out, in}, at::kChar);
  // Uniform codes from -127 to 127 have a standard deviation of about 73.6, so dividing by 73 *
  // sqrt(in) gives weights the same spread as the dense branch, about 1 / sqrt(in). The [out, 1]
  // shape holds one scale per row.
  const at::Tensor scale = at::full({out, 1}, 1.0 / (73.0 * std::sqrt(double(in))));
  return core::makeInt8Linear("bench", codes, scale, std::nullopt, std::nullopt,
                              core::Int8Storage::int8, at::kFloat, false);
}

Qwen3VLText::Layer randomLayer(const Shape& s, bool int8) {
  // The head width appears again as a literal 128 in the timing functions below, so a change here
  // has to be made there too.
  const int64_t d = 128;
  const auto norm = [](int64_t n) { return at::randn({n}) * 0.1 + 1.0; };
  Qwen3VLText::Layer layer;
  layer.inputNorm = norm(s.hidden);
  layer.postNorm = norm(s.hidden);
  layer.q = randomLinear(s.heads * d, s.hidden, int8, 1);
  layer.k = randomLinear(s.kvHeads * d, s.hidden, int8, 2);
  layer.v = randomLinear(s.kvHeads * d, s.hidden, int8, 3);
  layer.o = randomLinear(s.hidden, s.heads * d, int8, 4);
  layer.qNorm = norm(d);
  layer.kNorm = norm(d);
  layer.gate = randomLinear(s.mlp, s.hidden, int8, 5);
  layer.up = randomLinear(s.mlp, s.hidden, int8, 6);
  layer.down = randomLinear(s.hidden, s.mlp, int8, 7);
  return layer;
}

// Best-of-three seconds of the layer's seven projections on inputs of the shapes a call gives.
double projectionSeconds(const Qwen3VLText::Layer& l, const Shape& s) {
  const at::Tensor a = at::randn({kTokens, s.hidden});
  const at::Tensor att = at::randn({kTokens, s.heads * 128});
  const at::Tensor m = at::randn({kTokens, s.mlp});
  return bench::bestSeconds([&] {
    // Five projections read the hidden state and can share one input. The other two need their
    // own: o takes the joined heads and down takes the MLP width.
    for (const auto* p : {&l.q, &l.k, &l.v, &l.gate, &l.up}) core::eval((*p)->forward(a));
    core::eval(l.o->forward(att));
    core::eval(l.down->forward(m));
  });
}

double attentionSeconds(const Shape& s) {
  // Queries have s.heads heads but keys and values only s.kvHeads, so the timed call includes the
  // sharing of key heads among query heads.
  const at::Tensor q = at::randn({1, s.heads, kTokens, 128});
  const at::Tensor k = at::randn({1, s.kvHeads, kTokens, 128});
  const at::Tensor v = at::randn({1, s.kvHeads, kTokens, 128});
  return bench::bestSeconds(
      [&] { core::eval(Qwen3VLText::causalAttention(q, k, v, 1.0f / std::sqrt(128.0f))); });
}

// Everything of a layer but its products: the four norms, both rotations, the gated
// activation and the two residual additions.
double otherSeconds(const Qwen3VLText::Layer& l, const Qwen3VLText::Config& config,
                    const Shape& s, const at::Tensor& cos, const at::Tensor& sin) {
  const at::Tensor h = at::randn({kTokens, s.hidden});
  // Here the heads come after the tokens, [tokens, heads, 128], unlike the [1, heads, tokens, 128]
  // layout given to causalAttention.
  const at::Tensor q = at::randn({kTokens, s.heads, 128});
  const at::Tensor k = at::randn({kTokens, s.kvHeads, 128});
  const at::Tensor g = at::randn({kTokens, s.mlp}), u = at::randn({kTokens, s.mlp});
  return bench::bestSeconds([&] {
    // Norm and residual addition are evaluated together. Adding h to its own norm costs the same
    // as adding a branch's output, since the shapes are equal.
    core::eval(core::rmsNorm(h, l.inputNorm, config.eps) + h);
    core::eval(Qwen3VLText::rope(core::rmsNorm(q, l.qNorm, config.eps), cos, sin));
    core::eval(Qwen3VLText::rope(core::rmsNorm(k, l.kNorm, config.eps), cos, sin));
    core::eval(core::rmsNorm(h, l.postNorm, config.eps) + h);
    core::eval(at::silu(g) * u);
  });
}

// The loop times the whole layer; the parts are timed separately afterwards. The shares are
// fractions of the parts' sum, not of the loop's time, so they add up to one even when the parts
// do not match the whole.
void layerBench(benchmark::State& state, Shape s, bool int8) {
  const Qwen3VLText::Layer layer = randomLayer(s, int8);
  Qwen3VLText::Config config;
  // The head counts must agree with the shape that sized the projections in randomLayer.
  config.heads = s.heads;
  config.kvHeads = s.kvHeads;
  // All three position rows hold the same 0 to 511. The expand makes a view of one row rather than
  // three copies.
  const at::Tensor positions = at::arange(kTokens, at::kFloat).unsqueeze(0).expand({3, kTokens});
  const auto [cos, sin] = Qwen3VLText::ropeTable(config, positions, at::kFloat);
  const at::Tensor h = at::randn({kTokens, s.hidden});
  core::eval(Qwen3VLText::block(config, layer, h, cos, sin));  // warm-up

  // Taken after the warm-up with the layer, h and the rotary tables alive, so weights_MB counts
  // those inputs as well.
  const int64_t before = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    at::Tensor out = Qwen3VLText::block(config, layer, h, cos, sin);
    core::eval(out);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  // Must be read before the parts are timed, because their inputs and results would raise the
  // recorded peak.
  const double peakMB = double(core::memory::peakMemory() - before) / 1e6;
  const double projection = projectionSeconds(layer, s);
  const double attention = attentionSeconds(s);
  const double other = otherSeconds(layer, config, s, cos, sin);
  // Parts of 0.06, 0.03 and 0.01 s sum to 0.10 s and give shares of 0.6, 0.3 and 0.1.
  const double parts = projection + attention + other;

  state.counters["tokens/s"] =
      benchmark::Counter(double(kTokens) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peakMB;
  state.counters["weights_MB"] = double(before) / 1e6;
  state.counters["proj_share"] = projection / parts;
  state.counters["attn_share"] = attention / parts;
  state.counters["other_share"] = other / parts;
}

// The tower's attention at the 4B shape against matmul, softmax, matmul on the repeated heads.
void attentionBench(benchmark::State& state, bool naive) {
  const Shape s = kTower4B;
  const at::Tensor q = at::randn({1, s.heads, kTokens, 128});
  const at::Tensor k = at::randn({1, s.kvHeads, kTokens, 128});
  const at::Tensor v = at::randn({1, s.kvHeads, kTokens, 128});
  const float scale = 1.0f / std::sqrt(128.0f);
  // True strictly above the diagonal: row 0 masks 511 positions and the last row none. The
  // diagonal stays open, so no softmax row is entirely minus infinity, which would give NaN.
  const at::Tensor future = at::ones({kTokens, kTokens}, at::kBool).triu(1);
  const auto run = [&] {
    if (!naive) return Qwen3VLText::causalAttention(q, k, v, scale);
    // 32 / 8 = 4, so repeat_interleave lets key head 0 serve query heads 0 to 3, head 1 serve 4 to
    // 7, and so on. These copies are made inside the timed call.
    const int64_t r = s.heads / s.kvHeads;
    const at::Tensor scores = at::matmul(q, k.repeat_interleave(r, 1).transpose(-1, -2)) * scale;
    return at::matmul(at::softmax(scores.masked_fill(future, -INFINITY), -1),
                      v.repeat_interleave(r, 1));
  };
  run();
  for (auto _ : state) benchmark::DoNotOptimize(run().data_ptr());
  state.counters["tokens/s"] =
      benchmark::Counter(double(kTokens) * state.iterations(), benchmark::Counter::kIsRate);
}

void registerAll() {
  benchmark::RegisterBenchmark("Attention4B/tower", attentionBench, false)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Attention4B/naive", attentionBench, true)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  struct Entry {
    const char* name;
    Shape shape;
    bool int8;
  };
  for (const Entry& e : {Entry{"DefaultTowerLayer/dense", kDefaultTower, false},
                         Entry{"DefaultTowerLayer/int8", kDefaultTower, true},
                         Entry{"Tower4BLayer/dense", kTower4B, false},
                         Entry{"Tower4BLayer/int8", kTower4B, true}}) {
    // The shape and flag are copied into the registered benchmark, so the Entry list may go once
    // the loop ends.
    benchmark::RegisterBenchmark(e.name, layerBench, e.shape, e.int8)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// Initialising this constant runs registerAll before main starts, so the benchmarks exist when the
// runner looks for them. The comma expression only supplies a value to store.
const int registered = (registerAll(), 0);

}  // namespace

VELMORA_BENCH_MAIN()

// Attention at 24 heads x 4096 tokens x width 128 against the naive composition (matmul,
// softmax, matmul) and ATen's batched matmul rate, in the same dtype and run; peak memory of both.
// And the VAE decoders' middle attention: one head of width 384 over a 128 x 128 latent's 16,384
// positions, its q, k and v read from one fused [L, 3C] projection and its result written into
// [L, C] rows, as the decoder runs it.
#include "BenchSupport.hpp"

#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

constexpr int64_t kHeads = 24, kTokens = 4096, kWidth = 128;
const double kFlops = 4.0 * kHeads * kTokens * kTokens * kWidth;

at::ScalarType dtypeOf(int64_t i) { return i == 0 ? at::kFloat : at::kBFloat16; }

double matmulRate(at::ScalarType dt) {
  return bench::cachedRate(std::string("bmm ") + c10::toString(dt), [dt] {
    const at::Tensor a = at::randn({kHeads, kTokens, kWidth}).to(dt);
    const at::Tensor b = at::randn({kHeads, kWidth, kTokens}).to(dt);
    at::Tensor c = at::empty({kHeads, kTokens, kTokens}, a.options());
    const double s = bench::bestSeconds([&] { at::bmm_out(c, a, b); }, 2);
    return 2.0 * kHeads * kTokens * kTokens * kWidth / s * 1e-9;
  });
}

at::Tensor naive(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale) {
  return at::matmul(at::softmax(at::matmul(q, k.transpose(-1, -2)) * scale, -1), v);
}

struct Inputs {
  at::Tensor q, k, v;
  explicit Inputs(at::ScalarType dt)
      : q(at::randn({1, kHeads, kTokens, kWidth}).to(dt)),
        k(at::randn({1, kHeads, kTokens, kWidth}).to(dt)),
        v(at::randn({1, kHeads, kTokens, kWidth}).to(dt)) {}
};

double naiveRate(at::ScalarType dt) {
  return bench::cachedRate(std::string("naive ") + c10::toString(dt), [dt] {
    const Inputs in(dt);
    return kFlops / bench::bestSeconds([&] { naive(in.q, in.k, in.v, 0.088f); }, 1) * 1e-9;
  });
}

void report(benchmark::State& state, at::ScalarType dt, int64_t peak) {
  bench::setFlops(state, kFlops);
  state.counters["aten_bmm_GFLOPs"] = matmulRate(dt);
  state.counters["naive_GFLOPs"] = naiveRate(dt);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.SetLabel(c10::toString(dt));
}

void BM_Attention(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  const Inputs in(dt);
  int64_t peak = 0;
  core::scaledDotProductAttention(in.q, in.k, in.v, 0.088f);  // warm-up
  for (auto _ : state) {
    core::memory::resetPeakMemory();
    const int64_t base = core::memory::activeMemory();
    benchmark::DoNotOptimize(core::scaledDotProductAttention(in.q, in.k, in.v, 0.088f));
    peak = core::memory::peakMemory() - base;
  }
  report(state, dt, peak);
}

void BM_NaiveAttention(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  const Inputs in(dt);
  int64_t peak = 0;
  naive(in.q, in.k, in.v, 0.088f);  // warm-up
  for (auto _ : state) {
    core::memory::resetPeakMemory();
    const int64_t base = core::memory::activeMemory();
    benchmark::DoNotOptimize(naive(in.q, in.k, in.v, 0.088f));
    peak = core::memory::peakMemory() - base;
  }
  report(state, dt, peak);
}

void BM_FusedRowsAttention(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  constexpr int64_t kPositions = 128 * 128, kChannels = 384;
  const at::Tensor fused = at::randn({1, 1, kPositions, 3 * kChannels}).to(dt);
  at::Tensor out = at::empty({1, 1, kPositions, kChannels}, fused.options());
  auto run = [&] {
    core::scaledDotProductAttentionInto(out, fused.narrow(3, 0, kChannels), fused.narrow(3, kChannels, kChannels),
                                        fused.narrow(3, 2 * kChannels, kChannels), 0.051f);
  };
  run();  // warm-up
  for (auto _ : state) run();
  bench::setFlops(state, 4.0 * kPositions * kPositions * kChannels);
  state.SetLabel(c10::toString(dt));
}

BENCHMARK(BM_Attention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NaiveAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FusedRowsAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

VELMORA_BENCH_MAIN()

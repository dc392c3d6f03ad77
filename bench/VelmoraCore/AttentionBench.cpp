// Attention at 24 heads x 4096 tokens x width 128 against the naive composition (matmul,
// softmax, matmul), ATen's batched matmul rate (in the row's dtype and in float32) and the float32
// attention's own rate, in the same run; peak memory of both. And the VAE decoders' middle
// attention: one head of width 384 over a 128 x 128 latent's 16,384 positions, its q, k and v
// read from one fused [L, 3C] projection and its result written into [L, C] rows, as the decoder
// runs it. And a decoded token of a grouped-query model (32 heads on 8 key/value heads of width
// 128) over an 8,192-key cache, whose rate is the cache's bytes read a second. Rows in float32,
// bfloat16 and float16 (arguments 0, 1, 2); the CPU class is the context's (VELMORA_CPU_CLASS
// lowers it).
#include "BenchSupport.hpp"

#include "VelmoraCore/Compute/AttentionInto.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

constexpr int64_t kHeads = 24, kTokens = 4096, kWidth = 128;
const double kFlops = 4.0 * kHeads * kTokens * kTokens * kWidth;

at::ScalarType dtypeOf(int64_t i) { return i == 0 ? at::kFloat : i == 1 ? at::kBFloat16 : at::kHalf; }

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

// The float32 attention's rate at the benchmark's shape, measured once per run.
double floatAttentionRate() {
  return bench::cachedRate("attention float", [] {
    const Inputs in(at::kFloat);
    return kFlops / bench::bestSeconds([&] { core::scaledDotProductAttention(in.q, in.k, in.v, 0.088f); }, 2) * 1e-9;
  });
}

// The rate of the benchmark's last timed iterations against `base`.
void shareOf(benchmark::State& state, const char* name, double flopsPerIteration, double seconds, double base) {
  state.counters[name] = flopsPerIteration / (seconds / static_cast<double>(state.iterations())) * 1e-9 / base;
}

void report(benchmark::State& state, at::ScalarType dt, int64_t peak) {
  bench::setFlops(state, kFlops);
  state.counters["aten_f32_bmm_GFLOPs"] = matmulRate(at::kFloat);
  // ATen has no float16 products on the CPU.
  if (dt != at::kHalf) {
    state.counters["aten_bmm_GFLOPs"] = matmulRate(dt);
    state.counters["naive_GFLOPs"] = naiveRate(dt);
  }
  state.counters["float_attention_GFLOPs"] = floatAttentionRate();
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.SetLabel(c10::toString(dt));
}

void BM_Attention(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  const Inputs in(dt);
  int64_t peak = 0;
  core::scaledDotProductAttention(in.q, in.k, in.v, 0.088f);  // warm-up
  double seconds = 0;
  for (auto _ : state) {
    core::memory::resetPeakMemory();
    const int64_t base = core::memory::activeMemory();
    seconds += bench::timed([&] { benchmark::DoNotOptimize(core::scaledDotProductAttention(in.q, in.k, in.v, 0.088f)); });
    peak = core::memory::peakMemory() - base;
  }
  report(state, dt, peak);
  shareOf(state, "of_float_attention", kFlops, seconds, floatAttentionRate());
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
  double seconds = 0;
  for (auto _ : state) seconds += bench::timed(run);
  const double flops = 4.0 * kPositions * kPositions * kChannels;
  bench::setFlops(state, flops);
  const double floatRate = bench::cachedRate("fused rows float", [&] {
    const at::Tensor f = fused.to(at::kFloat);
    at::Tensor o = at::empty({1, 1, kPositions, kChannels});
    return flops / bench::bestSeconds([&] {
      core::scaledDotProductAttentionInto(o, f.narrow(3, 0, kChannels), f.narrow(3, kChannels, kChannels),
                                          f.narrow(3, 2 * kChannels, kChannels), 0.051f);
    }, 2) * 1e-9;
  });
  state.counters["float_attention_GFLOPs"] = floatRate;
  shareOf(state, "of_float_attention", flops, seconds, floatRate);
  state.SetLabel(c10::toString(dt));
}

// One decoded token: 32 query heads on 8 key/value heads over an 8,192-key cache, read in place.
void BM_DecodedToken(benchmark::State& state) {
  const at::ScalarType dt = dtypeOf(state.range(0));
  constexpr int64_t kKeys = 8192, kKvHeads = 8;
  const at::Tensor q = at::randn({1, 32, 1, kWidth}).to(dt);
  const at::Tensor k = at::randn({1, kKvHeads, kKeys, kWidth}).to(dt), v = at::randn({1, kKvHeads, kKeys, kWidth}).to(dt);
  const double bytes = 2.0 * static_cast<double>(k.numel() * k.element_size());
  auto run = [&](const at::Tensor& a, const at::Tensor& b, const at::Tensor& c) {
    benchmark::DoNotOptimize(core::scaledDotProductAttention(a, b, c, 0.088f));
  };
  run(q, k, v);  // warm-up
  double seconds = 0;
  for (auto _ : state) seconds += bench::timed([&] { run(q, k, v); });
  const double perCall = seconds / static_cast<double>(state.iterations());
  const double floatSeconds = bench::cachedRate("decoded token float", [&] {
    const at::Tensor qf = q.to(at::kFloat), kf = k.to(at::kFloat), vf = v.to(at::kFloat);
    return bench::bestSeconds([&] { run(qf, kf, vf); }, 20);
  });
  state.counters["cache_GBps"] = bytes / perCall * 1e-9;
  state.counters["us_per_token"] = perCall * 1e6;
  state.counters["float_us_per_token"] = floatSeconds * 1e6;
  state.counters["float_time_share"] = floatSeconds / perCall;
  state.SetLabel(c10::toString(dt));
}

BENCHMARK(BM_Attention)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NaiveAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FusedRowsAttention)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecodedToken)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

}  // namespace

VELMORA_BENCH_MAIN()

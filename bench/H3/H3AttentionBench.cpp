// H3 self-attention on the published clip's layout (1280 x 704, 124 frames, 256 prompt rows:
// 33,230 rows, 611 tiles with a prefix of 11): the core's dense bf16 attention (beside the same
// attention of float32 copies, measured in the same run), INT8 dense on the plain 64-row plan
// (520 tiles) and INT8 sparse at keep 0.1 on the tiled plan, on every core the process may use
// (argument 0) and on one thread, against ATen's bf16 and f32 matmuls (K 5376, N 21504, M 4096;
// bf16 at M 256 where its products are not native) measured in the same run. The CPU class is the
// context's (VELMORA_CPU_CLASS lowers it); each INT8 row names the kernel it ran.
// Each benchmark makes one untimed call first, so that no timed call pays for touching fresh
// pages. Stage seconds are per call; GFLOP/s effective (dense: 4 rows^2 H 128; sparse:
// 4 x 64^2 x 128 per key tile visit).
// Random bf16 q, k, v [33230, H, 128] with H = VELMORA_BENCH_HEADS (4 by default; every head
// is independent work, so seconds scale by 56 / H for the full tower). Relative errors are
// against the float32 reference on the same heads.
#include <chrono>
#include <cstdlib>

#include "BenchSupport.hpp"
#include "H3/H3Layout.hpp"
#include "H3/H3VSAInt8.hpp"
#include "H3/H3VSAReference.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int64_t envInt(const char* name, int64_t fallback) {
  const char* e = std::getenv(name);
  return e ? std::max<int64_t>(1, std::atoll(e)) : fallback;
}

int64_t heads() { return envInt("VELMORA_BENCH_HEADS", 4); }

struct Inputs {
  h3::H3Layout layout{256, 37, 44, 80, 207};
  at::Tensor q, k, v;
  Inputs() {
    at::manual_seed(29);
    const int64_t rows = layout.seqLen, h = heads();
    q = at::randn({rows, h, 128}).to(at::kBFloat16);
    k = at::randn({rows, h, 128}).to(at::kBFloat16);
    v = at::randn({rows, h, 128}).to(at::kBFloat16);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// ATen's matmul of x [M, 5376] and w [21504, 5376] in `type`, measured once per run. M from
// VELMORA_BENCH_GEMM_M, else 4096, and for bfloat16 256 where its products are not native: ATen's
// emulated bf16 matmul runs at its rate at the smaller M too, in seconds, not minutes.
double atenRate(at::ScalarType type) {
  const bool slow = type == at::kBFloat16 && !core::nativeBfloat16Products();
  const int64_t m = envInt("VELMORA_BENCH_GEMM_M", slow ? 256 : 4096);
  return bench::cachedRate(std::string(c10::toString(type)) + " " + std::to_string(m), [m, type] {
    const at::Tensor x = at::randn({m, 5376}).to(type), w = at::randn({21504, 5376}).to(type);
    at::Tensor y = at::empty({m, 21504}, x.options());
    const double s = bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 1);
    return 2.0 * static_cast<double>(m) * 21504 * 5376 / s * 1e-9;
  });
}

// ATen's bf16 and f32 rates beside a row of `gflops` GFLOP/s, and its share of the f32 one.
void atenCounters(benchmark::State& state, double gflops) {
  state.counters["aten_bf16_GFLOP/s"] = atenRate(at::kBFloat16);
  const double f32 = atenRate(at::kFloat);
  state.counters["aten_f32_GFLOP/s"] = f32;
  state.counters["of_aten_f32"] = gflops / f32;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double relativeL2(const at::Tensor& a, const at::Tensor& b) {
  const at::Tensor x = a.to(at::kFloat), y = b.to(at::kFloat);
  return ((x - y).pow(2).sum().sqrt() / y.pow(2).sum().sqrt()).item<double>();
}

at::Tensor headsFirst(const at::Tensor& x) { return x.permute({1, 0, 2}).unsqueeze(0); }

// Dense FLOPs of the whole sequence: 4 rows^2 H 128.
double denseFlops(int64_t rows, int64_t h) { return 4.0 * static_cast<double>(rows) * static_cast<double>(rows) * static_cast<double>(h) * 128; }

// Argument 0 is every core the process may use.
void withThreads(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : bench::usableCores();
  at::set_num_threads(threads);
  state.counters["threads"] = threads;
  state.counters["heads"] = static_cast<double>(heads());
}

// The first VELMORA_BENCH_QUERY_ROWS query rows (all by default) against every key; seconds_full
// scales the time to the whole sequence.
void BM_DenseBf16(benchmark::State& state) {
  const Inputs& in = inputs();
  withThreads(state);
  // ATen's rates before the timed calls, on the same threads.
  atenRate(at::kBFloat16);
  atenRate(at::kFloat);
  const int64_t rows = in.layout.seqLen, n = std::min(rows, envInt("VELMORA_BENCH_QUERY_ROWS", rows));
  const float scale = 1.0f / std::sqrt(128.0f);
  const at::Tensor q = headsFirst(in.q.slice(0, 0, n)).contiguous(), k = headsFirst(in.k).contiguous(),
                   v = headsFirst(in.v).contiguous();
  core::memory::resetPeakMemory();
  const int64_t before = core::memory::activeMemory();
  at::Tensor out = core::scaledDotProductAttention(q, k, v, scale);  // first touch of its pages
  const auto t0 = Clock::now();
  for (auto _ : state) out = core::scaledDotProductAttention(q, k, v, scale);
  const double s = seconds(t0, Clock::now()) / static_cast<double>(state.iterations());
  const double flops = 4.0 * static_cast<double>(n) * static_cast<double>(rows) * static_cast<double>(heads()) * 128;
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["seconds_full"] = s * static_cast<double>(rows) / static_cast<double>(n);
  atenCounters(state, flops / s * 1e-9);
  // The same attention of float32 copies, on the same threads.
  const at::Tensor qf = q.to(at::kFloat), kf = k.to(at::kFloat), vf = v.to(at::kFloat);
  const double floatSeconds = bench::bestSeconds([&] { core::scaledDotProductAttention(qf, kf, vf, scale); }, 1);
  state.counters["float_GFLOP/s"] = flops / floatSeconds * 1e-9;
  state.counters["of_float"] = floatSeconds / s;
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory() - before) / 1e9;
  state.counters["query_rows"] = static_cast<double>(n);
  at::Tensor ref = core::scaledDotProductAttention(q.to(at::kFloat), k.to(at::kFloat), v.to(at::kFloat), scale);
  state.counters["rel_err"] = relativeL2(out, ref);
}

// The INT8 path stage by stage (stats, quant, routing, kernel), as H3VSAInt8::attention runs it.
void BM_Int8(benchmark::State& state) {
  const Inputs& in = inputs();
  withThreads(state);
  const bool sparse = state.range(1) != 0;
  atenRate(at::kBFloat16);
  atenRate(at::kFloat);
  const auto plan = sparse ? h3::H3VSAPlan::fromLayout(in.layout) : h3::H3VSAPlan::dense(in.layout.seqLen);
  const int64_t rows = in.layout.seqLen, h = heads(), nb = plan.blocks();
  core::memory::resetPeakMemory();
  const int64_t before = core::memory::activeMemory();
  double tStats = 0, tQuant = 0, tRouting = 0, tKernel = 0, visits = 0;
  at::Tensor out;
  std::optional<h3::H3VSALists::Lists> lists;
  auto call = [&](bool timed) {
    const auto t0 = Clock::now();
    auto st = h3::H3VSAInt8::stats(in.q, in.k, in.v, plan);
    const auto t1 = Clock::now();
    auto [kmean, vsc] = h3::H3VSAInt8::meanAndScale(st.ksum, st.vmax, rows);
    auto tiles = h3::H3VSAInt8::quant(in.q, in.k, in.v, plan, kmean, vsc);
    const auto t2 = Clock::now();
    if (sparse) lists = h3::H3VSALists::routedLists(st.qc, st.kc, plan, 0.1);
    const auto t3 = Clock::now();
    out = h3::H3VSAInt8::attentionTiles(tiles, plan, rows, sparse ? plan.prefixBlocks : nb, lists);
    const auto t4 = Clock::now();
    if (timed) tStats += seconds(t0, t1), tQuant += seconds(t1, t2), tRouting += seconds(t2, t3), tKernel += seconds(t3, t4);
  };
  call(false);  // every later call of a render finds its pages touched
  for (auto _ : state) call(true);
  const double n = static_cast<double>(state.iterations());
  visits = static_cast<double>(h * plan.prefixBlocks * nb);
  if (sparse) visits += at::clamp_max(lists->cnt.to(at::kLong), lists->maxK).sum().item<double>();
  else visits = static_cast<double>(h * nb * nb);
  // Effective FLOPs: dense counts the whole sequence, sparse 4 x 64^2 x 128 per key tile visit.
  const double flops = sparse ? visits * 4 * 64 * 64 * 128 : denseFlops(rows, h);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * n, benchmark::Counter::kIsRate);
  atenCounters(state, flops * n / (tStats + tQuant + tRouting + tKernel) * 1e-9);
  state.counters["stats_s"] = tStats / n;
  state.counters["quant_s"] = tQuant / n;
  state.counters["routing_s"] = tRouting / n;
  state.counters["kernel_s"] = tKernel / n;
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory() - before) / 1e9;
  state.counters["blocks"] = static_cast<double>(nb);
  if (sparse) state.counters["keys_per_sparse_tile"] = (visits - static_cast<double>(h * plan.prefixBlocks * nb)) / static_cast<double>(h * (nb - plan.prefixBlocks));
  state.SetLabel(std::string(sparse ? "sparse keep 0.1, " : "dense, ") + h3::H3VSAInt8::pathName(h3::H3VSAInt8::defaultPath()));
  if (state.range(0) != 0) return;
  // Relative error against the float32 reference (under the lists' block mask when sparse).
  at::Tensor mask = at::ones({h, nb, nb}, at::kBool);
  if (sparse) {
    mask.slice(1, plan.prefixBlocks).fill_(false);
    const auto idx = lists->idx.contiguous();
    const auto cnt = lists->cnt.contiguous();
    for (int64_t hh = 0; hh < h; ++hh)
      for (int64_t i = 0; i < nb - plan.prefixBlocks; ++i)
        for (int64_t j = 0; j < std::min<int64_t>(cnt[hh][i].item<int32_t>(), lists->maxK); ++j)
          mask[hh][plan.prefixBlocks + i][idx[hh][i][j].item<int32_t>()] = true;
  }
  at::Tensor ref = h3::H3VSAReference::attention(h3::H3VSA::toTiles(in.q, plan), h3::H3VSA::toTiles(in.k, plan),
                                                 h3::H3VSA::toTiles(in.v, plan), plan, mask, std::nullopt, 2048);
  state.counters["rel_err"] = relativeL2(out, h3::H3VSA::fromTiles(ref, plan));
}

// The CPU column is the whole process's (every thread's) CPU time: on a shared machine it keeps the
// work each row took when the wall time also holds other programs' turns.
BENCHMARK(BM_DenseBf16)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Int8)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

VELMORA_BENCH_MAIN()

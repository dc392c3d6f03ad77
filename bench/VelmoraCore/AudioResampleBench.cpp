// Resampling 30 s of mono audio to the audio encoder's 32 kHz on one thread: through the
// polyphase bank at the common rates, through the bounded form at rates whose bank would not fit.
// Counters: output samples a second, multiply-adds as GFLOP/s and their share of ATen's float32
// GEMM on one thread in the same run, the bank's size and the process's peak resident memory.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "BenchSupport.hpp"
#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/AudioResample.hpp"

namespace {

// Multiply-adds per output sample: every tap of a bank row, or the taps within six crossings.
double tapsPerOutput(int64_t source, int64_t target, bool banked) {
  const int64_t g = std::gcd(source, target), orig = source / g, next = target / g;
  const double reach = 6.0 * static_cast<double>(orig) / (0.99 * static_cast<double>(std::min(orig, next)));
  return banked ? static_cast<double>(orig) + 2 * std::ceil(reach) : 2 * reach;
}

double oneThreadGemm() {
  return bench::cachedRate("f32 gemm 1 thread", [] {
    const int threads = at::get_num_threads();
    at::set_num_threads(1);
    const at::Tensor a = at::randn({512, 512}), b = at::randn({512, 512});
    at::Tensor c = at::empty({512, 512});
    const double s = bench::bestSeconds([&] { at::mm_out(c, a, b); }, 3);
    at::set_num_threads(threads);
    return 2.0 * 512 * 512 * 512 / s * 1e-9;
  });
}

void BM_ResampleTo32k(benchmark::State& state) {
  const int64_t source = state.range(0);
  core::AudioClip clip{{std::vector<float>(static_cast<size_t>(30 * source))}, source};
  uint32_t x = 1;
  for (float& s : clip.channels[0]) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(x)) * 0x1p-31f;
  }
  int64_t produced = 0;
  for (auto _ : state) {
    const core::AudioClip out = clip.resampled(32000);
    produced += out.frameCount();
    benchmark::DoNotOptimize(out.channels[0].data());
  }
  const int64_t bank = core::AudioResample::bankFloats(source, 32000);
  const bool banked = bank <= core::AudioResample::kMaxBankFloats;
  state.SetLabel(banked ? "bank" : "bounded");
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
  bench::setFlops(state, 2 * tapsPerOutput(source, 32000, banked) * static_cast<double>(produced) /
                             static_cast<double>(state.iterations()));
  state.counters["aten_f32_1t_GFLOPs"] = oneThreadGemm();
  state.counters["bank_MB"] = banked ? static_cast<double>(bank) * 4 / 1e6 : 0;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_ResampleTo32k)->Arg(44100)->Arg(48000)->Arg(11025)->Arg(44101)->Arg(8001)->Arg(383999)
    ->Unit(benchmark::kMillisecond);

}  // namespace

VELMORA_BENCH_MAIN()

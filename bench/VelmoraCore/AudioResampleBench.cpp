// Resampling 30 s of mono audio to the audio encoder's 32 kHz: through the polyphase bank at the
// common rates, through the bounded form at rates whose bank would not fit. Counters: output
// samples a second, the bank's size and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/AudioResample.hpp"

namespace {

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
  state.counters["bank_MB"] = banked ? static_cast<double>(bank) * 4 / 1e6 : 0;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_ResampleTo32k)->Arg(44100)->Arg(48000)->Arg(11025)->Arg(44101)->Arg(8001)->Arg(383999)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

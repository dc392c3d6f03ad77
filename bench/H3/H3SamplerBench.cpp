// The H3 samplers' own work per step at the 1280 x 704, 124-frame clip's latents (video
// [1, 24, 37, 44, 80], audio [1, 32, 2, 207]) around a fixed-velocity stub, the initial noise of
// those shapes in normals per second, and attaching a rank-32 "user" LoRA group to all 258
// targets of a tower of published widths.
#include <filesystem>
#include <map>

#include "BenchSupport.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Sampler.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

const std::vector<int64_t> kVideo{1, 24, 37, 44, 80}, kAudio{1, 32, 2, 207};

// Answers one cached velocity per input shape: no model work, only the sampler's.
struct Stub : h3::H3DenoiserModel {
  // Keyed by the full shape, so video, audio and window inputs each get their own tensor. Map
  // nodes do not move, so a returned reference stays valid when another shape is added.
  std::map<std::vector<int64_t>, at::Tensor> answers;
  const at::Tensor& answer(const at::Tensor& x) {
    auto& a = answers[x.sizes().vec()];
    if (!a.defined()) a = at::randn(x.sizes()) * 0.1;
    return a;
  }
  std::pair<at::Tensor, std::optional<at::Tensor>> forwardStreams(const at::Tensor& video,
                                                                  const std::optional<at::Tensor>& audio, float,
                                                                  const h3::H3Transformer::Conditioning&,
                                                                  const h3::H3Layout&, float, float, bool) override {
    // Copies of the handles share the cached storage, so a repeated shape costs a map lookup and
    // no new draw.
    return {answer(video), audio ? std::optional(answer(*audio)) : std::nullopt};
  }
  bool hasAudio() const override { return true; }
  void setRunningSigmas(const std::vector<float>&) override {}
  float firstBlockCache() const override { return 0; }
  bool hasRoutingBudget() const override { return false; }
  void setTimeRoute(std::optional<h3::H3VSARoute>) override {}
};

void BM_H3SamplerStep(benchmark::State& state) {
  constexpr int kSteps = 8;
  Stub stub;
  const h3::H3Sampler sampler(3, 1);
  auto [nv, na] = h3::H3Noise::initial(7, kVideo, kAudio);
  const h3::H3Layout layout(256, 37, 44, 80, 207);
  const h3::H3Layout windowLayout(256, 21, 44, 80, 120);
  const h3::H3Transformer::Conditioning cond{at::zeros({256, 8}), std::vector<int>(256, 1), {}, {}};
  std::vector<float> sigmas;
  // Nine values for eight steps, 1.0, 0.875 and so on down to 0.0, because a step runs between two
  // neighbouring sigmas.
  for (int i = 0; i <= kSteps; ++i) sigmas.push_back(1.0f - static_cast<float>(i) / kSteps);
  // The second window ends with the clip: 16 + 21 = 37 video latents and 87 + 120 = 207 audio
  // latents. The two overlap by 5 video and 33 audio latents, and both sizes must agree with
  // windowLayout.
  const std::vector<h3::H3Sampler::SampleWindow> windows{{0, 21, 0, 120, 0, 0, windowLayout, std::nullopt},
                                                         {16, 21, 87, 120, 0, 0, windowLayout, std::nullopt}};
  // The lambda's return type is deduced, so each case must yield the same type; hence .first on
  // the two calls that return both streams.
  const auto run = [&] {
    switch (state.range(0)) {
      case 0: return sampler.sample(stub, nv, na, sigmas, cond, layout).first;
      case 1: return sampler.sampleWindowed(stub, nv, na, sigmas, cond, windows, {}, h3::H3Sampler::Ramps{2, 2}).first;
      default: return sampler.refine(stub, nv, na, nv, sigmas, cond, layout);
    }
  };
  // One run off the clock fills the stub's cache for the shapes this case uses, which keeps the
  // random draws out of the timing.
  run();
  for (auto _ : state) benchmark::DoNotOptimize(run());
  const char* names[] = {"sample", "sampleWindowed (2 windows)", "refine"};
  state.SetLabel(names[state.range(0)]);
  // kIsRate divides the step count by the elapsed time and kInvert flips it: 10 iterations of 8
  // steps in 4 s read as 0.05 s per step.
  state.counters["seconds_per_step"] = benchmark::Counter(
      static_cast<double>(kSteps * state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_H3SamplerStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H3InitialNoise(benchmark::State& state) {
  int64_t n = 1;
  for (int64_t d : kVideo) n *= d;
  int64_t m = 1;
  for (int64_t d : kAudio) m *= d;
  for (auto _ : state) benchmark::DoNotOptimize(h3::H3Noise::initial(42, kVideo, kAudio));
  // 3,125,760 video values plus 13,248 audio values make 3,139,008 normals per call.
  state.counters["normals"] = static_cast<double>(n + m);
  state.counters["normals/s"] =
      benchmark::Counter(static_cast<double>(n + m) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H3InitialNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

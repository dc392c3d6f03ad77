// The finite check of a stage's output: seconds per array at the sizes the renders check (a
// tiny render's outputs and a published render's), and the rate against a plain copy of the
// same bytes, the memory bandwidth this run can reach.
#include "BenchSupport.hpp"

#include "VelmoraCore/FiniteCheck.hpp"

namespace {

struct Output {
  const char* name;
  std::vector<int64_t> shape;
  at::ScalarType dtype;
};

// Image latents and decoded images, a song's waveform, a clip's latents and one decoded chunk.
const Output kOutputs[] = {
    {"tiny_image_latent", {1, 16, 32, 32}, at::kFloat},       {"tiny_image", {1, 3, 256, 256}, at::kFloat},
    {"tiny_song_waveform", {2, 8704}, at::kFloat},            {"image_latent_1024", {1, 16, 128, 128}, at::kFloat},
    {"image_1024", {1, 3, 1024, 1024}, at::kFloat},           {"song_waveform_120s", {2, 5289984}, at::kFloat},
    {"video_latent_pan2", {48, 61, 44, 78}, at::kFloat},      {"video_frames_4_of_1248x704", {4, 704, 1248, 3}, at::kFloat},
};

void BM_FiniteCheck(benchmark::State& state) {
  const Output& output = kOutputs[state.range(0)];
  const at::Tensor values = at::randn(output.shape).to(output.dtype);
  for (auto _ : state) core::checkFinite(values, "bench");
  state.counters["GBps"] =
      benchmark::Counter(static_cast<double>(values.nbytes()) * 1e-9 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["copy_GBps"] = bench::cachedRate(output.name, [&] {
    at::Tensor copy = at::empty_like(values);
    const double seconds = bench::bestSeconds([&] { copy.copy_(values); }, 5);
    return 2.0 * static_cast<double>(values.nbytes()) / seconds * 1e-9;
  });
  state.SetLabel(output.name);
}

BENCHMARK(BM_FiniteCheck)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

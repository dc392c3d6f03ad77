// MiniMax Music 3 at the published widths: the code model's per-frame pieces (global step over
// a cache of N + 3000 positions, depth decoder, codebook-0 head and sampling, Philox draws) for
// the packed, w8a8 and int8 storages against a streaming read measured in the same run; DiT
// blocks at 1,033 and 10,335 latent frames; the audio decoder's seconds per second of audio and
// its peak memory at 1,536 and 10,335 latent frames. Files are written once per run into /tmp.
#include "VelmoraCore/BenchSupport.hpp"

#include <chrono>
#include <filesystem>

#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/TorchCUDAGenerator.hpp"

namespace {

namespace fs = std::filesystem;
using music3::Music3AR;

// Global layers written; the per-frame global step is reported for 36 of them, scaled.
constexpr int64_t kLayers = 2, kPublishedLayers = 36;
constexpr int64_t kIntermediate = 12288, kDepthLayers = 4, kDepthIntermediate = 8192;
constexpr int64_t kPrompt = 500, kFrames = 3000;

fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("music3-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("music3-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

const std::string& arFile() {
  static std::string path = [] {
    fixtures::TinyMusic3AR spec;
    spec.hidden = 4096;
    spec.kvHeads = 8;
    spec.layers = kLayers;
    spec.depthLayers = kDepthLayers;
    spec.intermediate = kIntermediate;
    spec.prefillRows = 8;  // the prompt table is read by row; 1.2 GB of it would only cost disk
    return spec.write(scratch() / "ar.safetensors").string();
  }();
  return path;
}

const Music3AR& model(core::Int8Storage storage) {
  static std::map<core::Int8Storage, std::unique_ptr<Music3AR>> models;
  auto& m = models[storage];
  if (!m) {
    models.clear();  // one storage resident at a time
    auto& fresh = models[storage];
    fresh = std::make_unique<Music3AR>(arFile(), storage);
    return *fresh;
  }
  return *m;
}

int64_t layerWeightBytes(const Music3AR& m) {
  int64_t n = 0;
  for (const auto& [name, l] : m.benchLinears()) n += l->inFeatures() * l->outFeatures();
  return n;  // one byte per int8 weight
}

double streamGBs() {
  return bench::cachedRate("stream", [] {
    at::Tensor big = at::ones({int64_t(1) << 28}, at::kFloat);  // 1 GiB
    double s = bench::bestSeconds([&] { benchmark::DoNotOptimize(big.sum().item<float>()); }, 5);
    return static_cast<double>(big.numel() * 4) / s / 1e9;
  });
}

core::Int8Storage storageArg(const benchmark::State& state) { return static_cast<core::Int8Storage>(state.range(0)); }

void label(benchmark::State& state) { state.SetLabel(std::string(core::storageName(storageArg(state)))); }

void BM_GlobalStep(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  auto cache = m.makeCache(kPrompt + kFrames);
  cache.length = kPrompt + kFrames - 2;  // attention over a full song's cache
  at::Tensor x = at::randn({2, 1, 4096}).to(at::kBFloat16);
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) {
    cache.length = kPrompt + kFrames - 2;
    const auto t0 = std::chrono::steady_clock::now();
    core::eval(m.forward(x, cache));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double perStep = seconds / static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(layerWeightBytes(m)) * kLayers;
  state.counters["weight_GBs"] = bytes / perStep / 1e9;
  state.counters["share_of_stream"] = bytes / perStep / 1e9 / streamGBs();
  state.counters["stream_GBs"] = streamGBs();
  state.counters["ms_frame_36"] = 1e3 * perStep * kPublishedLayers / kLayers;
  state.counters["peak_MB"] = static_cast<double>(core::memory::peakMemory()) / 1e6;
  label(state);
}

void BM_Linear(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  auto [name, layer] = m.benchLinears()[state.range(1)];
  at::Tensor x = at::randn({2, layer->inFeatures()}).to(at::kBFloat16);
  for (auto _ : state) core::eval(layer->forward(x));
  const double bytes = static_cast<double>(layer->inFeatures() * layer->outFeatures());
  state.counters["weight_GBs"] = benchmark::Counter(bytes * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["share_of_stream"] =
      benchmark::Counter(bytes * 1e-9 * state.iterations() / streamGBs(), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(core::storageName(storageArg(state))) + " " + name);
}

void BM_Depth(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  at::Tensor x = at::randn({2, 4096}).to(at::kBFloat16);
  for (auto _ : state) core::eval(m.benchDepth(x));
  label(state);
}

void BM_HeadAndSample(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  at::Tensor h = at::randn({2, 4096}).to(at::kBFloat16);
  for (auto _ : state) benchmark::DoNotOptimize(m.benchSample(h).item<int32_t>());
  label(state);
}

void BM_Philox(benchmark::State& state) {
  core::TorchCUDAGenerator g(Music3AR::deriveSeed(0, {"ar"}));
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::TorchCUDAGenerator::exponential(g.uniforms(16384)));
    for (int k = 0; k < 7; ++k) benchmark::DoNotOptimize(core::TorchCUDAGenerator::exponential(g.uniforms(1024)));
  }
}

void storages(benchmark::internal::Benchmark* b) {
  for (auto s : {core::Int8Storage::packed, core::Int8Storage::w8a8, core::Int8Storage::int8}) b->Arg(static_cast<int>(s));
}
void storagesByLinear(benchmark::internal::Benchmark* b) {
  for (auto s : {core::Int8Storage::packed, core::Int8Storage::w8a8, core::Int8Storage::int8})
    for (int l = 0; l < 4; ++l) b->Args({static_cast<int>(s), l});
}

BENCHMARK(BM_GlobalStep)->Apply(storages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Linear)->Apply(storagesByLinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Depth)->Apply(storages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadAndSample)->Apply(storages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Philox)->Unit(benchmark::kMillisecond);

// ---- DiT: one block of the published width, scaled to 36 blocks and two passes (cfg 1.7).

const music3::Music3DiT& dit() {
  static std::unique_ptr<music3::Music3DiT> model = [] {
    fixtures::TinyMusic3DiT spec;
    spec.dim = 2048;
    spec.blocks = 1;
    spec.condIn = 4096;
    spec.ff = 8192;
    spec.fourier = 128;
    return std::make_unique<music3::Music3DiT>(spec.write(scratch() / "dit.safetensors").string(),
                                               core::Int8Storage::int8);
  }();
  return *model;
}

void BM_DiTBlock(benchmark::State& state) {
  const auto& d = dit();
  const int64_t l = state.range(0);
  at::Tensor x = at::randn({128, l}).to(at::kHalf);
  at::Tensor c = at::randn({2048, l}).to(at::kHalf);
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    core::eval(d(x, 0.5f, c));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  int64_t tokens = 0;
  for (int64_t s : music3::Music3DiT::windowStarts(l)) tokens += std::min(s + 689, l) - s + 1;
  const auto& b = d.blocks[0];
  const double linear = 2.0 * tokens *
                        (b.qkv->inFeatures() * b.qkv->outFeatures() + b.out->inFeatures() * b.out->outFeatures() +
                         b.glu->inFeatures() * b.glu->outFeatures() + b.ffOut->inFeatures() * b.ffOut->outFeatures());
  const double windowTokens = std::min<int64_t>(l, 689) + 1;
  const double attention = 4.0 * tokens * windowTokens * 2048;
  bench::setFlops(state, linear + attention);
  state.counters["s_step_36x2"] = 36.0 * 2 * seconds / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = static_cast<double>(core::memory::peakMemory()) / 1e6;
}
BENCHMARK(BM_DiTBlock)->Arg(1033)->Arg(10335)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GemmPeak(benchmark::State& state) {
  const auto dtype = state.range(0) ? at::kBFloat16 : at::kFloat;
  at::Tensor a = at::randn({1380, 2048}).to(dtype), w = at::randn({8192, 2048}).to(dtype);
  for (auto _ : state) core::eval(at::matmul(a, w.t()));
  bench::setFlops(state, 2.0 * 1380 * 2048 * 8192);
  state.SetLabel(dtype == at::kBFloat16 ? "bf16" : "f32");
}
BENCHMARK(BM_GemmPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Audio decoder.

// The published decoder's widths are not given by the Parts; 1536 halving per block is assumed
// for speed, a quarter of it for the memory comparison over a long song.
const music3::Music3DAV& dav(int64_t channels) {
  static std::map<int64_t, std::unique_ptr<music3::Music3DAV>> models;
  auto& m = models[channels];
  if (!m) {
    fixtures::TinyMusic3DAV spec;
    spec.channels = channels;
    spec.widths = {channels, channels / 2, channels / 4, channels / 8, channels / 16};
    m = std::make_unique<music3::Music3DAV>(
        spec.write(scratch() / ("dav" + std::to_string(channels) + ".safetensors")).string());
  }
  return *m;
}

void BM_DAV(benchmark::State& state) {
  const auto& d = dav(state.range(1));
  const int64_t l = state.range(0);
  at::Tensor z = at::randn({128, l});
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(d.decodeTiled(z, 1536, 64));
  const double audioSeconds = static_cast<double>(l * 512) / 44100.0;
  state.counters["s_per_audio_s"] =
      benchmark::Counter(audioSeconds * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_MB"] = static_cast<double>(core::memory::peakMemory()) / 1e6;
}
BENCHMARK(BM_DAV)->Args({172, 1536})->Args({1536, 384})->Args({10335, 384})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

VELMORA_BENCH_MAIN()

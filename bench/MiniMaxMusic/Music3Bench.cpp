// MiniMax Music 3 at the published widths: the code model's per-frame pieces (global step over
// a cache of N + 3000 positions, depth decoder, codebook-0 head and sampling, Philox draws) for
// the packed, w8a8 and int8 storages against a streaming read measured in the same run; DiT
// blocks at 1,033 and 10,335 latent frames; the audio decoder's seconds per second of audio and
// its peak memory at 1,536 and 10,335 latent frames. Files are written once per run into /tmp.
#include "VelmoraCore/BenchSupport.hpp"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <vector>

#include <sys/mman.h>

#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3DAV.hpp"
#include "MiniMaxMusic/Music3DiT.hpp"
#include "VelmoraCore/Compute/Avx512.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Compute/HugePages.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/Compute/SwiGLU.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/TorchCUDAGenerator.hpp"

namespace {

namespace fs = std::filesystem;
using music3::Music3AR;

// Global layers written; the per-frame global step is reported for 36 of them, scaled. The
// Parts fix hidden 4096 but not the MLP and depth widths: intermediate 12288 and a depth decoder of
// 4 layers with intermediate 8192 are assumed.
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
    spec.depthIntermediate = kDepthIntermediate;
    spec.prefillRows = 8;  // the prompt table is read by row; 1.2 GB of it would only cost disk
    return spec.write(scratch() / "ar.safetensors").string();
  }();
  return path;
}

// Memory of the process on huge pages, in MB.
double hugePagesMB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AnonHugePages:", 0) == 0) return std::stod(line.substr(14)) / 1024.0;
  }
  return 0;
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

int64_t weightBytes(const core::LinearPtr& l) { return l->inFeatures() * l->outFeatures(); }

// The bytes a product with the layer streams: its float weight as stored, or one per int8 code.
int64_t streamedBytes(const core::LinearPtr& l) {
  if (const auto* d = dynamic_cast<const core::DenseLinear*>(l.get())) return d->weight().nbytes();
  return weightBytes(l);
}

// The weight bytes one frame's depth work streams: seven depth passes and eight projections.
int64_t depthWeightBytes(const Music3AR& m) {
  int64_t n = 0;
  for (const auto& l : m.depthLayers) n += weightBytes(l.qkv) + weightBytes(l.o) + weightBytes(l.gateUp) + weightBytes(l.down);
  return 7 * n + 8 * weightBytes(m.projection);
}

// Bytes of one global layer's keys and values at `positions` (both guidance rows, bfloat16).
int64_t layerCacheBytes(const Music3AR& m, int64_t positions) { return 2 * 2 * m.kvHeads * positions * m.headDim * 2; }

// What one global layer holds: its linear layers as stored, its norms, and its share of the
// key/value cache at `capacity` positions.
int64_t globalLayerBytes(const Music3AR& m, int64_t capacity) {
  const auto& l = m.layers[0];
  int64_t n = l.inputNorm.nbytes() + l.postNorm.nbytes() + l.qNorm.nbytes() + l.kNorm.nbytes();
  for (const auto& [name, layer] : m.benchLinears()) {
    const auto* q = dynamic_cast<const core::Int8Linear*>(layer.get());
    if (!q) continue;
    for (const at::Tensor* t : {&q->dense(), &q->rowScale(), &q->rotation(), &q->packedCodes(), &q->groupScales(),
                                &q->groupBiases()})
      if (t->defined()) n += t->nbytes();
    if (q->storage() == core::Int8Storage::int8 || q->storage() == core::Int8Storage::w8a8) n += q->qweight().nbytes();
  }
  return n + layerCacheBytes(m, capacity);
}

// One thread's share of the read: 64-byte loads summed in eight independent chains.
__attribute__((target("avx512f"))) float readAvx512(const float* p, int64_t n) {
  __m512 acc[8];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (int64_t i = 0; i + 128 <= n; i += 128)
    for (int j = 0; j < 8; ++j) acc[j] = _mm512_add_ps(acc[j], _mm512_loadu_ps(p + i + 16 * j));
  for (int j = 1; j < 8; ++j) acc[0] = _mm512_add_ps(acc[0], acc[j]);
  return _mm512_reduce_add_ps(acc[0]);
}

// GB/s of a streaming read of 1 GiB, best of five. The earlier baseline, a float sum over an
// array on small pages, is kept for comparison; where the CPU has AVX-512 the baseline is a plain
// vector read of an array on huge pages (as the weights are), which the threads take in 2 MB
// pieces as they come free: the sum's own arithmetic and this virtual machine's translation of
// small pages both hold a read back.
double measureSumStream() {
  at::Tensor big = at::ones({int64_t(1) << 28}, at::kFloat);
  return static_cast<double>(big.nbytes()) /
         bench::bestSeconds([&] { benchmark::DoNotOptimize(big.sum().item<float>()); }, 5) / 1e9;
}

// 1 GiB on huge pages (as the weights are), outside the counted array memory, read one pass at a
// time by every thread in 2 MB pieces as they come free. The benchmarks that set weight rates
// against it read it between their own iterations, so that both rates come from the same moments:
// this shared machine's read rate moves by half between minutes.
class StreamRead {
 public:
  StreamRead() {
    data_ = static_cast<float*>(::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (data_ == MAP_FAILED) throw std::runtime_error("stream read: no memory for 1 GiB");
    ::madvise(data_, kBytes, MADV_HUGEPAGE);
    std::fill(data_, data_ + kBytes / sizeof(float), 1.0f);
  }
  ~StreamRead() { ::munmap(data_, kBytes); }
  StreamRead(const StreamRead&) = delete;
  StreamRead& operator=(const StreamRead&) = delete;

  static constexpr int64_t kBytes = int64_t{1} << 30;

  // Seconds of one read of the whole array.
  double pass() const {
    constexpr int64_t piece = 1 << 19;  // floats: 2 MB
    const auto t0 = std::chrono::steady_clock::now();
    core::detail::forRowChunks(kBytes / 4 / piece, 1, [&](int64_t begin, int64_t end) {
      for (int64_t c = begin; c < end; ++c) benchmark::DoNotOptimize(readAvx512(data_ + c * piece, piece));
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  float* data_;
};

const StreamRead& streamRead() {
  static StreamRead stream;
  return stream;
}

double measureStream() {
  if (!core::avx512::supported()) return measureSumStream();
  const StreamRead& stream = streamRead();
  return static_cast<double>(StreamRead::kBytes) / bench::bestSeconds([&] { stream.pass(); }, 5) / 1e9;
}

double streamGBs() { return bench::cachedRate("stream", measureStream); }

// Stream reads taken between a benchmark's iterations: their total seconds, and the rate they
// give over the same stretch of time as the iterations. Without AVX-512 no pass is taken, and the
// rate is the one-off summing read's.
struct PairedStream {
  std::vector<double> passSeconds;
  void read() {
    if (core::avx512::supported()) passSeconds.push_back(streamRead().pass());
  }
  double gbs() const {
    if (passSeconds.empty()) return streamGBs();
    const double seconds = std::accumulate(passSeconds.begin(), passSeconds.end(), 0.0);
    return static_cast<double>(StreamRead::kBytes) * static_cast<double>(passSeconds.size()) / seconds / 1e9;
  }
  // The median over iterations of `bytes` read in that iteration's seconds against the pass
  // right after it: a moment in which another guest takes the cores slows one pair, and moves
  // the median less than the mean. Without passes, against the one-off summing read.
  double medianShare(double bytes, const std::vector<double>& iterationSeconds) const {
    std::vector<double> shares;
    for (size_t i = 0; i < iterationSeconds.size(); ++i) {
      const double stream = i < passSeconds.size() ? static_cast<double>(StreamRead::kBytes) / passSeconds[i] / 1e9
                                                   : streamGBs();
      shares.push_back(bytes / iterationSeconds[i] / 1e9 / stream);
    }
    if (shares.empty()) return 0;
    std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
    return shares[shares.size() / 2];
  }
};

core::Int8Storage storageArg(const benchmark::State& state) { return static_cast<core::Int8Storage>(state.range(0)); }

void label(benchmark::State& state) { state.SetLabel(std::string(core::storageName(storageArg(state)))); }

void BM_GlobalStep(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  auto cache = m.makeCache(kPrompt + kFrames);
  cache.length = kPrompt + kFrames - 2;  // attention over a full song's cache
  at::Tensor x = at::randn({2, 1, 4096}).to(at::kBFloat16);
  core::eval(m.forward(x, cache));  // first touches of the cache and the thread pool
  core::memory::resetPeakMemory();
  std::vector<double> steps;
  PairedStream stream;
  for (auto _ : state) {
    cache.length = kPrompt + kFrames - 2;
    const auto t0 = std::chrono::steady_clock::now();
    core::eval(m.forward(x, cache));
    steps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.SetIterationTime(steps.back());
    stream.read();
  }
  const double perStep = std::accumulate(steps.begin(), steps.end(), 0.0) / static_cast<double>(steps.size());
  const double bytes = static_cast<double>(layerWeightBytes(m)) * kLayers;
  state.counters["weight_GBs"] = bytes / perStep / 1e9;
  state.counters["share_of_stream"] = bytes / perStep / 1e9 / stream.gbs();
  state.counters["median_share"] = stream.medianShare(bytes, steps);
  // The step also reads every filled position of each layer's key/value cache once.
  const double cacheBytes = static_cast<double>(layerCacheBytes(m, kPrompt + kFrames - 1)) * kLayers;
  state.counters["with_cache_share"] = (bytes + cacheBytes) / perStep / 1e9 / stream.gbs();
  state.counters["stream_GBs"] = stream.gbs();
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

// The four linears of each written layer one after another, nothing between them: what the
// products alone give when each starts a new weight, against BM_Linear's repeated one.
void BM_LayerLinears(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  at::Tensor x = at::randn({2, 1, 4096}).to(at::kBFloat16);
  at::Tensor wide = at::randn({2, 1, m.layers[0].down->inFeatures()}).to(at::kBFloat16);
  double seconds = 0;
  PairedStream stream;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& l : m.layers) {
      core::eval((*l.qkv)(x));
      core::eval((*l.o)(x));
      core::eval((*l.gateUp)(x));
      core::eval((*l.down)(wide));
    }
    const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += pass;
    state.SetIterationTime(pass);
    stream.read();
  }
  const double bytes = static_cast<double>(layerWeightBytes(m)) * kLayers * static_cast<double>(state.iterations());
  state.counters["weight_GBs"] = bytes / seconds / 1e9;
  state.counters["share_of_stream"] = bytes / seconds / 1e9 / stream.gbs();
  state.counters["stream_GBs"] = stream.gbs();
  label(state);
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

// One frame's pieces timed one after another in each iteration, so that their shares and the
// frame rate come from the same moments of a busy machine: the global step (scaled from the layers
// written to the published 36), the depth decoder, the codebook-0 head with its sampling, and the
// Philox draws; weight rates against stream reads taken between the frames.
void BM_Frame(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  const double sumStream = bench::cachedRate("sum stream " + std::to_string(state.range(0)), measureSumStream);
  auto cache = m.makeCache(kPrompt + kFrames);
  at::Tensor x = at::randn({2, 1, 4096}).to(at::kBFloat16), h = x.view({2, 4096});
  core::TorchCUDAGenerator g(Music3AR::deriveSeed(0, {"ar"}));
  auto timed = [](double& total, const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double global = 0, depth = 0, head = 0, philox = 0;
  auto frame = [&] {
    cache.length = kPrompt + kFrames - 2;
    timed(global, [&] { core::eval(m.forward(x, cache)); });
    timed(depth, [&] { core::eval(m.benchDepth(h)); });
    timed(head, [&] { benchmark::DoNotOptimize(m.benchSample(h).item<int32_t>()); });
    timed(philox, [&] {
      benchmark::DoNotOptimize(core::TorchCUDAGenerator::exponential(g.uniforms(16384)));
      for (int k = 0; k < 7; ++k) benchmark::DoNotOptimize(core::TorchCUDAGenerator::exponential(g.uniforms(1024)));
    });
  };
  frame();  // first touches
  global = depth = head = philox = 0;
  core::memory::resetPeakMemory();
  PairedStream paired;
  std::vector<double> globals;
  for (auto _ : state) {
    const double before = global + depth + head + philox, globalBefore = global;
    frame();
    state.SetIterationTime(global + depth + head + philox - before);
    globals.push_back(global - globalBefore);
    paired.read();
  }
  const double stream = paired.gbs();
  const double n = static_cast<double>(state.iterations());
  const double global36 = global / n * kPublishedLayers / kLayers;
  const double globalBytes = static_cast<double>(layerWeightBytes(m)) * kLayers;
  state.counters["global_ms_36"] = 1e3 * global36;
  state.counters["depth_ms"] = 1e3 * depth / n;
  state.counters["head_sample_ms"] = 1e3 * head / n;
  state.counters["philox_ms"] = 1e3 * philox / n;
  state.counters["frames_per_s"] = 1.0 / (global36 + (depth + head + philox) / n);
  state.counters["stream_GBs"] = stream;
  state.counters["sum_stream_GBs"] = sumStream;
  state.counters["global_GBs"] = globalBytes / (global / n) / 1e9;
  state.counters["global_share"] = globalBytes / (global / n) / 1e9 / stream;
  state.counters["global_median_share"] = paired.medianShare(globalBytes, globals);
  state.counters["depth_GBs"] = static_cast<double>(depthWeightBytes(m)) / (depth / n) / 1e9;
  state.counters["depth_share"] = static_cast<double>(depthWeightBytes(m)) / (depth / n) / 1e9 / stream;
  const double headBytes = static_cast<double>(streamedBytes(m.lmHead));
  state.counters["head_GBs"] = headBytes / (head / n) / 1e9;
  // The whole frame at 36 layers: every weight it streams over its time.
  const double frameBytes = globalBytes * kPublishedLayers / kLayers + static_cast<double>(depthWeightBytes(m)) + headBytes;
  const double frameSeconds = global36 + (depth + head + philox) / n;
  state.counters["frame_GBs"] = frameBytes / frameSeconds / 1e9;
  state.counters["frame_share"] = frameBytes / frameSeconds / 1e9 / stream;
  state.counters["frame_share_of_sum"] = frameBytes / frameSeconds / 1e9 / sumStream;
  // The process's peak over the frames, and the same with the 34 global layers not written.
  const double peak = static_cast<double>(core::memory::peakMemory());
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["huge_pages_MB"] = hugePagesMB();
  state.counters["peak_MB_36"] =
      (peak + static_cast<double>(globalLayerBytes(m, kPrompt + kFrames)) * (kPublishedLayers - kLayers)) / 1e6;
  label(state);
}

using Timer = std::function<at::Tensor(const char*, const std::function<at::Tensor()>&)>;

// Runs a piece and adds its seconds to spent[name].
Timer timerInto(std::map<std::string, double>& spent) {
  return [&spent](const char* name, const std::function<at::Tensor()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    at::Tensor r = fn();
    spent[name] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
}

// The rest of a layer after its attention a, each piece timed: h + o(a), then its MLP.
template <typename Layer>
at::Tensor timedRest(const Timer& timed, const Music3AR& m, const Layer& l, const at::Tensor& h0, const at::Tensor& a) {
  at::Tensor o = timed("o", [&] { return (*l.o)(a); });
  at::Tensor h = timed("adds", [&] { return h0 + o; });
  at::Tensor n = timed("norms", [&] { return core::rmsNorm(h, l.postNorm, m.eps); });
  at::Tensor gu = timed("gate_up", [&] { return (*l.gateUp)(n); });
  at::Tensor act = timed("swiglu", [&] {
    const auto* q = dynamic_cast<const core::Int8Linear*>(l.down.get());
    const bool w8a8 = q && q->storage() == core::Int8Storage::w8a8;
    return core::swiGLU(gu, at::kBFloat16, w8a8 ? std::nullopt : std::optional<at::ScalarType>(at::kBFloat16));
  });
  at::Tensor d = timed("down", [&] { return (*l.down)(act); });
  return timed("adds", [&] { return h + d; });
}

// Where a global step's time goes: each piece of every written layer timed on its own moment
// of the step, in microseconds per layer.
void BM_StepParts(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  auto cache = m.makeCache(kPrompt + kFrames);
  at::Tensor x0 = at::randn({2, 1, 4096}).to(at::kBFloat16);
  const int64_t c = kPrompt + kFrames - 2;
  std::map<std::string, double> spent;
  const Timer timed = timerInto(spent);
  auto step = [&] {
    at::Tensor x = x0;
    auto [cos, sin] = m.rope(c, 1);
    for (int64_t i = 0; i < m.layerCount(); ++i) {
      const auto& l = m.layers[i];
      at::Tensor h = timed("norms", [&] { return core::rmsNorm(x, l.inputNorm, m.eps); });
      at::Tensor qkv = timed("qkv", [&] { return (*l.qkv)(h); });
      at::Tensor a = timed("attention", [&] { return m.globalAttention(i, qkv, c, cos, sin, &cache); });
      x = timedRest(timed, m, l, x, a);
    }
  };
  step();
  spent.clear();
  for (auto _ : state) step();
  const double per = 1e6 / static_cast<double>(state.iterations() * m.layerCount());
  for (const auto& [name, seconds] : spent) state.counters[name + "_us"] = seconds * per;
  state.counters["huge_pages_MB"] = hugePagesMB();
  label(state);
}

// The same for the depth decoder: one frame's seven passes over a growing sequence, in
// microseconds per layer and pass.
void BM_DepthParts(benchmark::State& state) {
  const Music3AR& m = model(storageArg(state));
  at::Tensor x = at::randn({2, 4096}).to(at::kBFloat16);
  std::map<std::string, double> spent;
  const Timer timed = timerInto(spent);
  const float scale = 1.0f / 16.0f;
  auto frame = [&] {
    auto cache = m.makeDepthCache(2, Music3AR::codebooks);
    at::Tensor state = x;
    for (int k = 0; k < Music3AR::codebooks - 1; ++k) {
      at::Tensor in = timed("projection", [&] { return (*m.projection)(state).unsqueeze(1); });
      if (k == 0) in = at::cat({in, in}, 1);
      const int64_t t = in.size(1), c = cache.length;
      at::Tensor h = timed("adds", [&] { return in + m.posEmbedding.narrow(0, c, t); });
      for (size_t j = 0; j < m.depthLayers.size(); ++j) {
        const auto& l = m.depthLayers[j];
        at::Tensor n = timed("norms", [&] { return core::rmsNorm(h, l.inputNorm, m.eps); });
        at::Tensor qkv = timed("qkv", [&] { return (*l.qkv)(n); });
        at::Tensor a = timed("attention", [&] {
          auto part = [&](int64_t i) {
            return qkv.narrow(-1, i * m.hidden, m.hidden).reshape({2, t, m.depthHeads, m.depthHeadDim}).transpose(1, 2);
          };
          cache.keys[j].narrow(2, c, t).copy_(part(1));
          cache.values[j].narrow(2, c, t).copy_(part(2));
          core::AttentionOptions mask;
          mask.kind = t > 1 ? core::AttentionMask::causal : core::AttentionMask::none;
          return core::scaledDotProductAttention(part(0), cache.keys[j].narrow(2, 0, c + t),
                                                 cache.values[j].narrow(2, 0, c + t), scale, mask)
              .transpose(1, 2)
              .reshape({2, t, m.hidden});
        });
        h = timedRest(timed, m, l, h, a);
      }
      cache.length = c + t;
      state = timed("norms", [&] { return core::rmsNorm(h.select(1, t - 1), m.depthNorm, m.eps); });
    }
  };
  frame();
  spent.clear();
  for (auto _ : state) frame();
  const double per = 1e6 / static_cast<double>(state.iterations() * 7 * m.depthLayers.size());
  for (const auto& [name, seconds] : spent) state.counters[name + "_us"] = seconds * per;
  label(state);
}

// One global layer's attention for a decoded token over a full song's cache (32 query heads on
// 8 key/value heads of 128), against the cache bytes it reads. The calls go round the caches of
// several layers, as a step does, so that the reads come from memory and not from the last-level
// cache.
void BM_CacheAttention(benchmark::State& state) {
  constexpr int64_t kCaches = 8;
  const int64_t keys = kPrompt + kFrames - 1;
  at::Tensor q = at::randn({2, 32, 1, 128}).to(at::kBFloat16);
  std::vector<at::Tensor> ks, vs;
  for (int64_t i = 0; i < kCaches; ++i) {
    for (auto* list : {&ks, &vs}) {
      list->push_back(at::randn({2, 8, kPrompt + kFrames, 128}).to(at::kBFloat16));
      core::backWithHugePages(list->back());
    }
  }
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t c = i++ % kCaches;
    core::eval(core::scaledDotProductAttention(q, ks[c].narrow(2, 0, keys), vs[c].narrow(2, 0, keys), 0.0883883f));
  }
  const double bytes = 2.0 * 2 * 8 * keys * 128 * 2;
  state.counters["cache_GBs"] = benchmark::Counter(bytes * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

void storages(benchmark::internal::Benchmark* b) {
  for (auto s : {core::Int8Storage::packed, core::Int8Storage::w8a8, core::Int8Storage::int8}) b->Arg(static_cast<int>(s));
}
void storagesByLinear(benchmark::internal::Benchmark* b) {
  for (auto s : {core::Int8Storage::packed, core::Int8Storage::w8a8, core::Int8Storage::int8})
    for (int l = 0; l < 4; ++l) b->Args({static_cast<int>(s), l});
}

BENCHMARK(BM_GlobalStep)->Apply(storages)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StepParts)->Apply(storages)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DepthParts)->Apply(storages)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CacheAttention)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Linear)->Apply(storagesByLinear)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerLinears)->Apply(storages)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Depth)->Apply(storages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadAndSample)->Apply(storages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Philox)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Apply(storages)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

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
BENCHMARK(BM_DiTBlock)->Arg(1033)->Arg(10335)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GemmPeak(benchmark::State& state) {
  const auto dtype = state.range(0) ? at::kBFloat16 : at::kFloat;
  at::Tensor a = at::randn({1380, 2048}).to(dtype), w = at::randn({8192, 2048}).to(dtype);
  for (auto _ : state) core::eval(at::matmul(a, w.t()));
  bench::setFlops(state, 2.0 * 1380 * 2048 * 8192);
  state.SetLabel(dtype == at::kBFloat16 ? "bf16" : "f32");
}
BENCHMARK(BM_GemmPeak)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_DAV)->Args({172, 1536})->Args({1536, 384})->Args({10335, 384})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

VELMORA_BENCH_MAIN()

// Every linear storage at the H3 layer shapes and a small one, against ATen's float32 and bf16
// matmuls of the same shape in the same run. Where the CPU has no native bf16 products ATen's bf16
// matmul is a scalar loop (about 1 GFLOP/s): its rate is then taken on the first 16 rows only.
#include "BenchSupport.hpp"

#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Fp8Linear.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace {

enum Kind { resident, int8, packed, w8a8, vnniGemm, fp8, nvfp4 };
const char* kNames[] = {"resident", "int8", "packed", "w8a8", "int8_gemm", "fp8", "nvfp4"};

// GFLOP/s of ATen's own matmul of x [m, k] and w [n, k] in `type`, measured once per run.
double atenRate(int64_t m, int64_t n, int64_t k, at::ScalarType type) {
  const std::string key = std::string(c10::toString(type)) + " " + std::to_string(m) + "x" + std::to_string(n) +
                          "x" + std::to_string(k);
  return bench::cachedRate(key, [&] {
    const at::Tensor x = at::randn({m, k}).to(type);
    const at::Tensor w = at::randn({n, k}).to(type);
    at::Tensor y = at::empty({m, n}, x.options());
    const double s = bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 2);
    return 2.0 * m * n * k / s * 1e-9;
  });
}

// ATen's rates beside a row: float32, the product the 16-bit storages must keep up with where
// bf16 is not native, and bf16.
void atenCounters(benchmark::State& state, int64_t m, int64_t n, int64_t k, double rate) {
  const double f32 = atenRate(m, n, k, at::kFloat);
  state.counters["aten_f32_GFLOPs"] = f32;
  state.counters["share_of_f32"] = rate / f32;
  state.counters["aten_bf16_GFLOPs"] = atenRate(core::nativeBfloat16Products() ? m : std::min<int64_t>(m, 16), n, k,
                                                at::kBFloat16);
}

std::shared_ptr<core::LinearLayer> makeLayer(Kind kind, int64_t n, int64_t k) {
  const at::Tensor q = at::randint(-128, 128, {n, k}, at::kInt).to(at::kChar);
  const at::Tensor scale = at::rand({n}) * 0.01;
  using S = core::Int8Linear::Storage;
  switch (kind) {
    case resident: return std::make_shared<core::Int8Linear>("l", q, scale, std::nullopt, 256, S::resident, at::kBFloat16, false);
    case int8: return std::make_shared<core::Int8Linear>("l", q, scale, std::nullopt, 256, S::int8, at::kBFloat16, false);
    case packed: return std::make_shared<core::Int8Linear>("l", q, scale, std::nullopt, 256, S::packed, at::kBFloat16, false);
    case w8a8: return std::make_shared<core::Int8Linear>("l", q, scale, std::nullopt, 256, S::w8a8, at::kBFloat16, false);
    case fp8: {
      at::Tensor codes = at::randint(0, 0x70, {n, k}, at::kInt).to(at::kByte);
      return std::make_shared<core::Fp8Linear>("l", codes, at::full({1}, 0.01f), std::nullopt, at::kBFloat16);
    }
    case nvfp4: {
      const at::Tensor codes = at::randint(0, 256, {n, k / 2}, at::kInt).to(at::kByte);
      const at::Tensor scales = at::full({n, k / 16}, 0x38, at::kByte);
      return std::make_shared<core::Nvfp4Linear>(codes, scales, at::full({1}, 0.01f), std::nullopt, std::nullopt, at::kBFloat16);
    }
    default: return nullptr;
  }
}

// Wall-clock seconds per iteration of `body` run under `state`.
template <typename Body>
double timedLoop(benchmark::State& state, Body&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return wall / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_Linear(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int64_t m = state.range(1), n = state.range(2), k = state.range(3);
  state.SetLabel(kNames[kind]);
  const at::Tensor x = at::randn({m, k}).to(at::kBFloat16);
  double seconds = 0;
  if (kind == vnniGemm) {
    // The fast path of a w8a8 layer: rotate-and-quantise the rows, then the scaled int8 GEMM, on
    // the weight the layer keeps packed (VNNI) or plain (AVX2).
    const core::int8::Path path = core::int8::fastestPath();
    if (path == core::int8::Path::portable) {
      state.SkipWithError("no AVX2 or AVX-512 VNNI");
      return;
    }
    const at::Tensor plain = at::randint(-128, 128, {n, k}, at::kInt).to(at::kChar);
    const at::Tensor ws = at::rand({n}) * 0.01;
    std::optional<core::int8::PackedWeight> packed;
    if (path == core::int8::Path::vnni) packed.emplace(plain);
    state.SetLabel(path == core::int8::Path::vnni ? "int8_gemm vnni" : "int8_gemm avx2");
    auto run = [&] {
      const auto [codes, xs] = core::int8::quantizeRows(x, 256);
      if (packed) return core::int8::scaledGemm(codes, *packed, xs, ws, std::nullopt, at::kBFloat16);
      return core::int8::scaledGemm(codes, plain, xs, ws, std::nullopt, at::kBFloat16, path);
    };
    run();  // warm-up
    seconds = timedLoop(state, [&] { benchmark::DoNotOptimize(run()); });
  } else {
    const auto layer = makeLayer(kind, n, k);
    (*layer)(x);  // warm-up
    seconds = timedLoop(state, [&] { benchmark::DoNotOptimize((*layer)(x)); });
  }
  const double flops = 2.0 * m * n * k;
  bench::setFlops(state, flops);
  atenCounters(state, m, n, k, flops / seconds * 1e-9);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int kind = resident; kind <= nvfp4; ++kind) {
    b->Args({kind, 64, 1024, 1024});
    for (int64_t m : {512, 4096})
      for (int64_t n : {21504, 28672}) b->Args({kind, m, n, 5376});
  }
}

// The products of the image transformers' blocks at 1024 x 1024 (4096 image rows and 256 text
// rows), [N, K] per family, for the bfloat16 weight (resident) and the int8 storages.
void imageShapes(benchmark::internal::Benchmark* b) {
  const int64_t shapes[][2] = {
      {11520, 3840}, {3840, 3840}, {10240, 3840}, {3840, 10240},   // Z-Image
      {9216, 3072},  {3072, 3072}, {16384, 3072}, {3072, 8192},    // MOSS
      {6144, 6144},  {1536, 6144}, {16384, 6144}, {6144, 16384},   // Krea 2
      {4096, 4096},  {24576, 4096}, {4096, 12288},                 // Qwen-Image
  };
  for (const auto& s : shapes) {
    for (int kind : {resident, int8, w8a8}) b->Args({kind, 4352, s[0], s[1]});
  }
}

// The row quantiser alone (bytes of bfloat16 read per second), the part of the fast path that
// does not multiply.
void BM_RowQuantizer(benchmark::State& state) {
  const at::Tensor x = at::randn({state.range(0), 5376}).to(at::kBFloat16);
  core::int8::quantizeRows(x, 256);  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(core::int8::quantizeRows(x, 256));
  state.counters["GBps"] = benchmark::Counter(x.nbytes() * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RowQuantizer)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Linear)->Apply(shapes)->ArgNames({"kind", "M", "N", "K"})->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_Linear)->Name("BM_ImageLinear")->Apply(imageShapes)->ArgNames({"kind", "M", "N", "K"})
    ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()

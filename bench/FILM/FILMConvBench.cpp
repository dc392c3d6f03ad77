// FILM's convolution units per layer shape, float16 in and out as the network runs them: the
// library convolution (oneDNN through ATen) in one piece and in stripes of rows, with the f32
// GEMM rate and ATen's float32 convolution of the same shape measured in the same run, on every
// CPU class here. The shapes are those of the throughput benchmark's widths
// (sub-levels 32, 64, 128, 256; estimators and fusion 64) at the pyramid level where each is
// largest for a 1280x720 frame; the full-size layers also at 1920x1080.
#include <limits>

#include "FILM/FILMNet.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Eval.hpp"

namespace {

using film::FILMNet;

FILMNet::Conv makeConv(int64_t k, int64_t in, int64_t out, bool activation) {
  FILMNet::Conv conv;
  const at::Tensor stored = (at::randn({out, in, k, k}) * (1.0 / std::sqrt(static_cast<double>(in * k * k)))).to(at::kHalf);
  conv.weight = stored.permute({0, 2, 3, 1});
  conv.bias = (at::randn({out}) * 0.1).to(at::kHalf);
  conv.size = k;
  conv.activation = activation;
  conv.computeWeight = stored.to(at::kFloat).contiguous(at::MemoryFormat::ChannelsLast);
  conv.computeBias = conv.bias.to(at::kFloat);
  return conv;
}

double gemmRate() {
  return bench::cachedRate("gemm f32", [] {
    const int64_t n = 2048;
    const at::Tensor a = at::randn({n, n}), b = at::randn({n, n});
    const double seconds = bench::bestSeconds([&] { core::eval(at::mm(a, b)); });
    return 2.0 * n * n * n / seconds;
  });
}

// ATen's float32 convolution of the unit's shape alone (same padding, float32 in and out).
double atenFloat32Seconds(const FILMNet::Conv& conv, int64_t height, int64_t width, int64_t in) {
  const at::Tensor x = at::rand({1, in, height, width}).contiguous(at::MemoryFormat::ChannelsLast);
  const int64_t before = conv.size % 2 == 0 ? 0 : conv.size / 2;
  return bench::bestSeconds([&] { core::eval(at::conv2d(x, conv.computeWeight, conv.computeBias, 1, before)); });
}

// Args: kernel, in, out, pyramid level, 0 for one piece or 1 for stripes of
// FILMNet::kConvStripeBytes, the frame height (720 or 1080, 16:9) and the CPU class.
void convUnit(benchmark::State& state) {
  const int64_t k = state.range(0), in = state.range(1), out = state.range(2), level = state.range(3);
  const bool striped = state.range(4) == 1;
  const int64_t frameHeight = state.range(5);
  const int64_t height = frameHeight >> level, width = (frameHeight * 16 / 9) >> level;
  const bench::BenchCpuClass cpuClass(state, 6,
                                      std::to_string(k) + "x" + std::to_string(k) + " " + std::to_string(in) + "->" +
                                          std::to_string(out) + " at " + std::to_string(width) + "x" +
                                          std::to_string(height) + (striped ? " in stripes" : " in one piece"));
  FILMNet::Conv conv = makeConv(k, in, out, k != 2);
  const at::Tensor x = at::rand({1, height, width, in}).to(at::kHalf);
  const double peak = gemmRate();
  auto run = [&] {
    return FILMNet::applyInStripes(conv, {x}, striped ? FILMNet::kConvStripeBytes : std::numeric_limits<int64_t>::max());
  };
  core::eval(run());  // first touches of the result's pages stay out of the timing
  for (auto _ : state) {
    core::eval(run());
  }
  const double flops = 2.0 * static_cast<double>(height * width * in * out * k * k);
  bench::setFlops(state, flops);
  state.counters["share_of_f32_gemm"] =
      benchmark::Counter(flops / peak * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["aten_f32_conv_GFLOPs"] = flops / atenFloat32Seconds(conv, height, width, in) * 1e-9;
}

void shapes(benchmark::internal::Benchmark* b) {
  const std::vector<std::array<int64_t, 4>> table{
      {3, 3, 32, 0},    {3, 32, 32, 0},   {3, 32, 64, 1},   {3, 64, 64, 0},    {3, 64, 128, 2},
      {3, 128, 128, 2}, {3, 128, 256, 3}, {3, 256, 256, 3}, {1, 64, 64, 0},    {1, 64, 2, 0},
      {3, 192, 64, 1},  {3, 448, 64, 2},  {3, 960, 64, 3},  {2, 970, 64, 3},   {3, 1034, 64, 3},
      {2, 64, 64, 0},   {3, 522, 64, 2},  {3, 266, 64, 1},  {3, 138, 64, 0},   {1, 64, 3, 0}};
  for (const auto& [k, in, out, level] : table) {
    for (int64_t frameHeight : {720, 1080}) {
      if (level > 0 && frameHeight == 1080) continue;
      for (int64_t striped : {0, 1})
        for (int64_t c : bench::cpuClassArgs()) b->Args({k, in, out, level, striped, frameHeight, c});
    }
  }
}

}  // namespace

BENCHMARK(convUnit)->Name("FILMConv")->Apply(shapes)->MinTime(0.5)->Unit(benchmark::kMillisecond)->UseRealTime();

VELMORA_BENCH_MAIN();

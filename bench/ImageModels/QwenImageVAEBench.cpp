// The Qwen-Image VAE on random weights: the decode of a [64, 64, 64] latent (one 1024 x 1024
// image) at the table widths (middle 1152, levels 1152, 1152, 576, 288, 144) and the encode of a
// 1024 x 1024 picture at widths 96, 192, 384, 384, 384, in bfloat16 and float32: seconds and
// activation peak of each whole pass and of each stage (the passes decode and encode evaluate one
// after another), and the same convolutions alone on inputs of their shapes, beside the float32
// model's (ATen's float32 convolutions of those shapes), on every CPU class here. Each time is the
// fastest of two runs after a warm-up.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "Fixtures/Model/TinyQwenImage.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Compute/Conv2dStride2.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"

namespace {

using qwenimage::QwenImageVAEDecoder;
using qwenimage::QwenImageVAEEncoder;
using Conv = QwenImageVAEDecoder::Conv;
using ResBlock = QwenImageVAEDecoder::ResBlock;

const std::filesystem::path& file() {
  static const std::filesystem::path path = [] {
    fixtures::TinyQwenImageVAE full;
    full.decoder = {1152, 1152, 1152, 576, 288, 144};
    full.encoder = {96, 192, 384, 384, 384};
    full.dtype = at::kBFloat16;
    const auto p = std::filesystem::temp_directory_path() / "qwen-image-vae-bench.safetensors";
    full.write(p);
    return p;
  }();
  return path;
}

template <typename VAE>
const VAE& model(at::ScalarType dtype) {
  static std::map<at::ScalarType, std::unique_ptr<VAE>> built;
  auto& slot = built[dtype];
  if (!slot) slot = std::make_unique<VAE>(core::Checkpoint(file().string()), dtype);
  return *slot;
}

// Decoder stages: 0 the input and middle, 1 ... 5 the levels, 6 the head.
at::Tensor decodeStage(const QwenImageVAEDecoder& v, int64_t i, const at::Tensor& x) {
  if (i == 0) return v.middle(x);
  if (i <= 5) return v.level(static_cast<size_t>(i - 1), x);
  return v.output(x);
}

// Encoder stages: 0 the input convolution, 1 ... 5 the levels, 6 the middle and head, 7 the
// quant convolution.
at::Tensor encodeStage(const QwenImageVAEEncoder& v, int64_t i, const at::Tensor& x) {
  if (i == 0) return v.input(x);
  if (i <= 5) return v.level(static_cast<size_t>(i - 1), x);
  return i == 6 ? v.middle(x) : v.posterior(x);
}

// Each figure is the fastest of this many runs after a warm-up: a stall on the shared machine in
// one run of a pass or of one of its convolutions would otherwise skew the ratio between them.
constexpr int kRuns = 2;

// Seconds spent inside the convolutions since the last convsAlone: their random inputs are drawn
// off the clock (drawing a 1024 x 1024 x 288 input takes longer than convolving it).
double convClock = 0;

template <typename Convs>
double convsAlone(Convs&& convs) {
  convClock = 0;
  convs();
  return convClock;
}

void run(const wanvae::WanVAELayers& v, const Conv& c, int64_t h, int64_t w, bool stride2 = false) {
  const at::Tensor x = at::randn({1, h, w, c.weight.size(3)}).to(v.dtype);
  convClock += bench::bestSeconds(
      [&] { core::eval(stride2 ? core::conv2dStride2ChannelsLast(x, c.weight, c.bias) : v.conv(x, c)); }, kRuns);
}

void blockConvs(const wanvae::WanVAELayers& v, const ResBlock& b, int64_t h, int64_t w) {
  run(v, b.conv1, h, w);
  run(v, b.conv2, h, w);
  if (b.shortcut) run(v, *b.shortcut, h, w);
}

void decodeConvs(const QwenImageVAEDecoder& v, int64_t i, const at::Tensor& x) {
  if (i == 0) {
    for (const Conv* c : {&v.conv2, &v.conv1, &v.toQKV, &v.proj}) run(v, *c, 64, 64);
    for (const ResBlock* b : {&v.mid1, &v.mid2}) blockConvs(v, *b, 64, 64);
  } else if (i <= 5) {
    const auto& level = v.levels[static_cast<size_t>(i - 1)];
    for (const auto& b : level.blocks) blockConvs(v, b, x.size(1), x.size(2));
    if (level.upsample) run(v, *level.upsample, 2 * x.size(1), 2 * x.size(2));
  } else {
    run(v, v.head, x.size(1), x.size(2));
  }
}

void encodeConvs(const QwenImageVAEEncoder& v, int64_t i, const at::Tensor& x) {
  if (i == 0) {
    run(v, v.conv1, 1024, 1024);
  } else if (i <= 5) {
    const auto& level = v.levels[static_cast<size_t>(i - 1)];
    for (const auto& b : level.blocks) blockConvs(v, b, x.size(1), x.size(2));
    if (level.downsample) run(v, *level.downsample, x.size(1), x.size(2), true);
  } else if (i == 6) {
    for (const ResBlock* b : {&v.mid1, &v.mid2}) blockConvs(v, *b, x.size(1), x.size(2));
    for (const Conv* c : {&v.toQKV, &v.proj, &v.head}) run(v, *c, x.size(1), x.size(2));
  } else {
    run(v, v.quant, x.size(1), x.size(2));
  }
}

// Each stage's input from one pass, kept for the dtype last asked for only.
template <typename VAE, typename Stage>
const std::vector<at::Tensor>& inputs(const VAE& v, const std::function<at::Tensor()>& first, Stage stage,
                                      int64_t stages) {
  static at::ScalarType cached = at::kByte;
  static std::vector<at::Tensor> out;
  if (cached != v.dtype) {
    out = {first()};
    for (int64_t i = 0; i + 1 < stages; ++i) {
      at::Tensor next = stage(v, i, out.back());
      core::eval(next);
      out.push_back(next);
    }
    cached = v.dtype;
  }
  return out;
}

// The time is the fastest run of `pass`; the peak is the activation peak over all runs. The
// convolutions alone run in the pass's dtype and, as the baseline, in float32 (ATen's float32
// convolutions of the same shapes).
template <typename Pass>
void measure(benchmark::State& state, double convSeconds, double float32ConvSeconds, Pass&& pass) {
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    const double seconds = bench::bestSeconds(pass, kRuns);
    state.SetIterationTime(seconds);
    state.counters["ratio_to_convs"] = seconds / convSeconds;
  }
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.counters["convs_alone_s"] = convSeconds;
  state.counters["aten_f32_convs_s"] = float32ConvSeconds;
  state.counters["conv_rate_of_aten_f32"] = float32ConvSeconds / convSeconds;
}

at::ScalarType dtypeOf(int64_t arg) { return arg ? at::kFloat : at::kBFloat16; }
const char* dtypeLabel(int64_t arg) { return arg ? "f32" : "bf16"; }

void BM_DecodeStage(benchmark::State& state) {
  const auto dtype = dtypeOf(state.range(1));
  const bench::BenchCpuClass cpuClass(state, 2, dtypeLabel(state.range(1)));
  const auto& v = model<QwenImageVAEDecoder>(dtype);
  const auto& in = inputs(v, [] { return at::randn({64, 64, 64}); }, decodeStage, 7);
  const int64_t i = state.range(0);
  const double convs = convsAlone([&] { decodeConvs(v, i, in[i]); });
  const double f32 = convsAlone([&] { decodeConvs(model<QwenImageVAEDecoder>(at::kFloat), i, in[i]); });
  measure(state, convs, f32, [&] { core::eval(decodeStage(v, i, in[i])); });
}

void BM_EncodeStage(benchmark::State& state) {
  const auto dtype = dtypeOf(state.range(1));
  const bench::BenchCpuClass cpuClass(state, 2, dtypeLabel(state.range(1)));
  const auto& v = model<QwenImageVAEEncoder>(dtype);
  const auto& in = inputs(v, [] { return at::rand({1024, 1024, 3}); }, encodeStage, 8);
  const int64_t i = state.range(0);
  const double convs = convsAlone([&] { encodeConvs(v, i, in[i]); });
  const double f32 = convsAlone([&] { encodeConvs(model<QwenImageVAEEncoder>(at::kFloat), i, in[i]); });
  measure(state, convs, f32, [&] { core::eval(encodeStage(v, i, in[i])); });
}

// The whole passes, with every stage's convolutions alone summed.
void BM_Decode(benchmark::State& state) {
  const auto dtype = dtypeOf(state.range(0));
  const bench::BenchCpuClass cpuClass(state, 1, dtypeLabel(state.range(0)));
  const auto& v = model<QwenImageVAEDecoder>(dtype);
  const auto& in = inputs(v, [] { return at::randn({64, 64, 64}); }, decodeStage, 7);
  double convs = 0, f32 = 0;
  for (int64_t i = 0; i < 7; ++i) {
    convs += convsAlone([&] { decodeConvs(v, i, in[i]); });
    f32 += convsAlone([&] { decodeConvs(model<QwenImageVAEDecoder>(at::kFloat), i, in[i]); });
  }
  measure(state, convs, f32, [&] { core::eval(v.decode(in[0])); });
}

void BM_Encode(benchmark::State& state) {
  const auto dtype = dtypeOf(state.range(0));
  const bench::BenchCpuClass cpuClass(state, 1, dtypeLabel(state.range(0)));
  const auto& v = model<QwenImageVAEEncoder>(dtype);
  const auto& in = inputs(v, [] { return at::rand({1024, 1024, 3}); }, encodeStage, 8);
  double convs = 0, f32 = 0;
  for (int64_t i = 0; i < 8; ++i) {
    convs += convsAlone([&] { encodeConvs(v, i, in[i]); });
    f32 += convsAlone([&] { encodeConvs(model<QwenImageVAEEncoder>(at::kFloat), i, in[i]); });
  }
  measure(state, convs, f32, [&] { core::eval(v.encode(in[0])); });
}

}  // namespace

BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, bench::cpuClassArgs()})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Encode)->ArgsProduct({{0, 1}, bench::cpuClassArgs()})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DecodeStage)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}, bench::cpuClassArgs()})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EncodeStage)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}, bench::cpuClassArgs()})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
  bench::setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(file());
  return 0;
}

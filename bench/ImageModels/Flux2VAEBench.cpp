// The Flux 2 VAE decode of one 1024 x 1024 image (a [128, 64, 64] latent) at the published
// widths (mid block 512, levels 512, 512, 256, 128) in float16, on random weights, on every CPU
// class here: seconds and activation peak per stage, the same stage's convolutions alone on inputs
// of their shapes, and ATen's float32 convolutions of those shapes beside them.
#include <filesystem>

#include "Fixtures/Model/TinyFlux2VAE.hpp"
#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"

namespace {

using flux2vae::Flux2VAEDecoder;

const Flux2VAEDecoder& decoder() {
  static const Flux2VAEDecoder vae = [] {
    fixtures::TinyFlux2VAE full;
    full.widths = {512, 512, 256, 128};
    const auto path = std::filesystem::temp_directory_path() / "flux2-vae-bench.safetensors";
    full.write(path);
    Flux2VAEDecoder built(core::Checkpoint(path.string()), at::kHalf);
    std::filesystem::remove(path);
    return built;
  }();
  return vae;
}

// One stage of the decode: 0 the input and mid block, 1 ... 4 the levels, 5 the output.
at::Tensor stage(const Flux2VAEDecoder& v, int64_t index, const at::Tensor& x) {
  if (index == 0) {
    at::Tensor h = v.conv(v.unpack(x), v.convIn);
    h = v.resBlock(h, v.mid1);
    h = v.attention(h, v.midAttention);
    return v.resBlock(h, v.mid2);
  }
  if (index <= 4) {
    const auto& level = v.levels[index - 1];
    at::Tensor h = x;
    for (const auto& block : level.blocks) h = v.resBlock(h, block);
    return level.upsample ? v.conv(core::upsampleNearest2x(h), *level.upsample) : h;
  }
  return v.conv(v.groupNorm(x, v.normOut, true), v.convOut);
}

// Seconds of the stage's convolutions alone, each on a random input of the shape it sees (drawn
// off the clock): the decoder's own, or (atenFloat32) ATen's float32 convolution of the same shape.
double stageConvolutions(const Flux2VAEDecoder& v, int64_t index, const at::Tensor& x, bool atenFloat32 = false) {
  const int64_t h = x.size(1), w = x.size(2);
  double seconds = 0;
  auto run = [&](const Flux2VAEDecoder::Conv& c, int64_t hh, int64_t ww) {
    const at::Tensor in = at::randn({1, hh, ww, c.weight.size(3)});
    if (!atenFloat32) {
      const at::Tensor half = in.to(at::kHalf);
      seconds += bench::bestSeconds([&] { core::eval(v.conv(half, c)); }, 1);
      return;
    }
    const int64_t pad = c.weight.size(1) / 2;
    const at::Tensor nchw = in.permute({0, 3, 1, 2}), weight = c.weight.to(at::kFloat).permute({0, 3, 1, 2});
    const at::Tensor bias = c.bias.to(at::kFloat);
    seconds += bench::bestSeconds([&] { core::eval(at::conv2d(nchw, weight, bias, {1, 1}, {pad, pad})); }, 1);
  };
  auto block = [&](const Flux2VAEDecoder::ResBlock& b) {
    run(b.conv1, h, w);
    run(b.conv2, h, w);
    if (b.shortcut) run(*b.shortcut, h, w);
  };
  if (index == 0) {
    const int64_t uh = 2 * x.size(1), uw = 2 * x.size(2);
    run(v.convIn, uh, uw);
    for (const auto* b : {&v.mid1, &v.mid2}) {
      run(b->conv1, uh, uw);
      run(b->conv2, uh, uw);
    }
    for (const auto* c : {&v.midAttention.q, &v.midAttention.k, &v.midAttention.v, &v.midAttention.out}) run(*c, uh, uw);
  } else if (index <= 4) {
    const auto& level = v.levels[index - 1];
    for (const auto& b : level.blocks) block(b);
    if (level.upsample) run(*level.upsample, 2 * h, 2 * w);
  } else {
    run(v.convOut, h, w);
  }
  return seconds;
}

// The input of each stage, from one decode.
const std::vector<at::Tensor>& stageInputs() {
  static const std::vector<at::Tensor> inputs = [] {
    std::vector<at::Tensor> out{at::randn({128, 64, 64})};
    for (int64_t i = 0; i < 5; ++i) {
      at::Tensor next = stage(decoder(), i, out.back());
      core::eval(next);
      out.push_back(next);
    }
    return out;
  }();
  return inputs;
}

const char* kStages[] = {"mid", "level 1", "level 2", "level 3", "level 4", "out"};

// The convolution counters: ours, ATen's float32 ones of the same shapes, and their ratio.
void convCounters(benchmark::State& state, double ours, double atenFloat32) {
  state.counters["conv_only_s"] = ours;
  state.counters["aten_f32_conv_s"] = atenFloat32;
  state.counters["conv_rate_of_aten_f32"] = atenFloat32 / ours;
}

void BM_DecodeStage(benchmark::State& state) {
  const int64_t index = state.range(0);
  const bench::BenchCpuClass cpuClass(state, 1, kStages[index]);
  const at::Tensor input = stageInputs()[index];
  const double convSeconds = stageConvolutions(decoder(), index, input);
  const double atenSeconds = stageConvolutions(decoder(), index, input, true);
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(stage(decoder(), index, input));
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  convCounters(state, convSeconds, atenSeconds);
}

void BM_WholeDecode(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 0);
  const at::Tensor latent = stageInputs().front();
  double convSeconds = 0, atenSeconds = 0;
  for (int64_t i = 0; i < 6; ++i) {
    convSeconds += stageConvolutions(decoder(), i, stageInputs()[i]);
    atenSeconds += stageConvolutions(decoder(), i, stageInputs()[i], true);
  }
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(decoder().decode(latent));
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  convCounters(state, convSeconds, atenSeconds);
}

}  // namespace

BENCHMARK(BM_DecodeStage)->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), bench::cpuClassArgs()})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeDecode)->Apply(bench::onEveryCpuClass)->Unit(benchmark::kMillisecond)->Iterations(1);

VELMORA_BENCH_MAIN()
